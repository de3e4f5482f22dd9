// The dataset's tar operations: the cached archive behind open_ro type 3 and list_from_tar, and
// building an archive with its index from a local directory or an object prefix.

#include "connector/dataset/dataset_tar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "connector/common/completion_waiter.h"
#include "connector/common/local_replace.h"
#include "connector/dataset/dataset.h"
#include "connector/dataset/dataset_common.h"
#include "connector/dataset/dataset_tar_testing.h"
#include "connector/common/walk.h"
#include "connector/iterators/iterator.h"
#include "connector/iterators/mp_iterator.h"
#include "connector/iterators/tar_iterator.h"
#include "connector/objects/connector.h"
#include "connector/objects/object_basic.h"
#include "connector/objects/object_tar.h"
#include "connector/objects/object_write.h"
#include "connector/tar/buffered-file.h"
#include "connector/tar/tar-archive.h"
#include "connector/tar/tar-index.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/fs/localfs.h"
#include "runtime/fs/object-file.h"

using zelkor::ERRNO;
using zelkor::LOGGED_PATH;
using zelkor::NAMED;

// A test's pause between publishing an archive and publishing its index; null otherwise.
static std::atomic<void (*)()> between_pair_publications{nullptr};

// Relaxed: they are totals for log lines, ordered with nothing else.
std::atomic<uint64_t> tar_file_count{0};
std::atomic<uint64_t> tar_total_size{0};

namespace {

constexpr const char* ZEB_SCHEME = "zeb://";
// The one read-ahead buffer through which an index is made from an archive object: header after
// header comes from one ranged read per 4 MiB.
constexpr uint64_t INDEX_SCAN_BUFFER = 4u << 20;
// Members appended from an object source between two audit lines.
constexpr uint64_t AUDIT_EVERY = 100000;

bool is_object_path(const std::string& path) { return path.compare(0, 6, ZEB_SCHEME) == 0; }

// The names an archive is cached under, each with its length in front, so that no two different
// triples give one name whatever bytes they hold.
std::string archive_name(std::string_view bucket, std::string_view tar_key, std::string_view index_key) {
    std::string n;
    for (std::string_view part : {bucket, tar_key, index_key}) {
        n.append(std::to_string(part.size())).append(":").append(part);
    }
    return n;
}

// An archive shared by the dataset's cache and the iterators made from it; deleted, on the
// dataset's executor, by whichever lets go of it last.
using SharedArchive = std::shared_ptr<tar::TarArchive>;

// What DataSet::tar_archive holds: the cache's reference. Deleting it (the dataset's drop and
// reset tasks do, on the executor) lets go of that reference.
class CachedArchive final : public tar::TarArchive {
public:
    explicit CachedArchive(SharedArchive archive) : archive(std::move(archive)) {}

    tar::TarArchiveFile* open(uint64_t index) override { return archive->open(index); }
    int64_t size() override { return archive->size(); }
    tar::TarArchiveFileIterator* iterator(uint64_t start, uint64_t end, zelkor::WorkPool* pool) override {
        return archive->iterator(start, end, pool);
    }
    int append_regfile(zelkor::fs::IFile* file, std::string_view path) override {
        return archive->append_regfile(file, path);
    }

    const SharedArchive archive;
};

// Lets go of `archive`; the last reference deletes it on `fs`'s executor, where its files were
// opened.
void release_on_executor(IExecForwardFS* fs, SharedArchive& archive) {
    if (archive.use_count() != 1) {
        archive.reset();
        return;
    }
    if (run_on_executor(fs->executor(), [&archive] {
            archive.reset();
            return 0;
        }) != 0) {
        // The executor refused the task (its thread never started): the files are released here
        // rather than never.
        archive.reset();
    }
}

// Whether the caller's reads of the dataset's archives must run on its executor: the io_uring
// adaptor's files work only on a thread whose master engine is io_uring, which the executor's is
// and the calling thread's (the Python thread) is not. Other engines read on the caller's thread.
bool reads_on_executor(const DataSet& ds) { return ds.io_engine_type == IO_ENGINE_IOURING; }

// An iterator over members of a shared archive, keeping the archive open for as long as it lives.
// With `on_executor` each next() runs on the dataset's executor (an iterator without prefetch
// reads the archive in next()).
class ArchiveIterator final : public IDataObjectIterator {
public:
    ArchiveIterator(IDataObjectIterator* inner, SharedArchive archive, IExecForwardFS* fs, bool on_executor)
        : inner(inner), archive(std::move(archive)), fs(fs), on_executor(on_executor) {
        include_errors = inner->include_errors;
        length = inner->length;
    }
    ~ArchiveIterator() override {
        // Its tasks have ended when the iterator's destructor returns: nothing reads the archive.
        delete inner;
        release_on_executor(fs, archive);
    }

    int init() override { return 0; }
    IDataObject* next() override {
        Refusal why;
        IDataObject* obj = nullptr;
        if (!on_executor) {
            obj = inner->next_or_refusal(&why);
        } else {
            bool ran = false;
            obj = run_on_executor(fs->executor(), [&] {
                ran = true;
                return inner->next_or_refusal(&why);
            });
            // A null from a task that never ran is no end of the stream (the refusal is logged).
            if (!ran) return refuse(zelkor::get_errno(), "the dataset's executor refused the read", false);
        }
        // The inner iterator's refusal (already logged) is this one's.
        if (!obj && why.err != 0) return refuse(why.err, std::move(why.text), false);
        return obj;
    }
    void push(IDataObject* obj) override { inner->push(obj); }

private:
    IDataObjectIterator* const inner;  // owned
    SharedArchive archive;
    IExecForwardFS* const fs;          // the dataset's; outlives the iterator
    const bool on_executor;
};

// The cached archive for these names: the cached one when it was opened with them, else, after
// the cached one has been released, the archive opened now (and cached). Null with errno and
// *message filled when it cannot be opened; the cache is empty then.
CachedArchive* archive_for(DataSet& ds, std::string_view bucket, std::string_view tar_key,
                           std::string_view index_key, std::string* message) {
    std::string name = archive_name(bucket, tar_key, index_key);
    if (ds.tar_archive && ds.tar_archive_name == name) return static_cast<CachedArchive*>(ds.tar_archive);
    if (ds.tar_archive) {
        LOG_INFO("release cached tar archive for another one ", "[tar_key=", LOGGED_PATH(tar_key), "][index_key=",
                 LOGGED_PATH(index_key), "]");
        auto* old = static_cast<CachedArchive*>(ds.tar_archive);
        ds.tar_archive = nullptr;
        ds.tar_archive_name.clear();
        SharedArchive held = old->archive;
        delete old;
        release_on_executor(ds.fs, held);
    }
    tar::TarArchive* opened = ds.open_tar_archive(bucket, tar_key, message, index_key);
    if (!opened) return nullptr;
    SharedArchive shared(opened);
    auto* cached = new (std::nothrow) CachedArchive(shared);
    if (!cached) {
        release_on_executor(ds.fs, shared);
        *message = "failed to cache tar archive: " + std::string(strerror(ENOMEM));
        zelkor::set_errno(ENOMEM);
        return nullptr;
    }
    ds.tar_archive = cached;
    ds.tar_archive_name = std::move(name);
    return cached;
}

}  // namespace

zelkor::fs::IFile* open_file(const char* path, int flags, mode_t mode) {
    zelkor::fs::IFile* f = zelkor::fs::open_localfile_adaptor(path, flags, mode, zelkor::fs::ioengine_psync);
    if (!f) LOG_ERRNO_RETURN(nullptr, "failed to open file '", LOGGED_PATH(path), "' ", ERRNO());
    return f;
}

int append_file_to_tar(void* ctx, const char* path, int fd) {
    auto* archive = *static_cast<tar::TarArchive**>(ctx);
    // The walk opened the file and checked that it is a regular file: reading that descriptor,
    // never the path again, archives what the tree holds even if the name is swapped meanwhile.
    zelkor::fs::IFile* file = zelkor::fs::new_localfile_adaptor(fd, zelkor::fs::ioengine_psync);
    if (!file) {
        zelkor::ErrnoSaver keep;
        ::close(fd);
        LOG_ERROR("failed to open file: ", LOGGED_PATH(path), ' ', ERRNO(keep.saved()));
        return -1;
    }
    struct stat st {};
    if (file->fstat(&st) < 0) {
        zelkor::ErrnoSaver keep;
        LOG_ERROR("failed to stat file: ", LOGGED_PATH(path), ' ', ERRNO());
        delete file;
        return -1;
    }
    LOG_DEBUG("load file ", LOGGED_PATH(path), ", size ", int64_t(st.st_size), ", cnt ",
              tar_file_count.load(std::memory_order_relaxed));
    tar_total_size.fetch_add(uint64_t(st.st_size), std::memory_order_relaxed);
    tar_file_count.fetch_add(1, std::memory_order_relaxed);
    int rc = 0;
    if (archive->append_regfile(file, path) < 0) {
        LOG_ERROR("failed to append file: ", LOGGED_PATH(path), ' ', ERRNO());
        rc = -1;
    }
    zelkor::ErrnoSaver keep;
    delete file;
    return rc;
}

namespace {

// A directory walk of gen_tar_archive: the archive it fills and the temporary files the archive
// and the index are written through. Those lie in the tree whenever the pair is written inside
// the source directory, and are the generation's own output, never members: one would be
// archived empty or half-written, under a name that is gone once the pair is published.
struct TreeWalk {
    tar::TarArchive* archive;
    FileIdentity own[2];  // not regular: the destination has no temporary file (an object)
};

// walk_directory_files's callback over a TreeWalk: append_file_to_tar, but for the walk's own files.
int append_tree_file(void* ctx, const char* path, int fd) {
    auto* walk = static_cast<TreeWalk*>(ctx);
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        for (const FileIdentity& own : walk->own) {
            if (own.regular && own.dev == st.st_dev && own.ino == st.st_ino) {
                ::close(fd);
                LOG_INFO("skipped the generation's own temporary file: ", LOGGED_PATH(path));
                return 0;
            }
        }
    }
    return append_file_to_tar(&walk->archive, path, fd);
}

}  // namespace

std::vector<UriEntry> tar_index_converter(void* ctx) {
    const auto& chunks = *static_cast<const std::vector<uint64_t>*>(ctx);
    std::vector<UriEntry> entries(chunks.size());
    for (size_t i = 0; i < chunks.size(); i++) entries[i].size = int64_t(chunks[i]);
    return entries;
}

IDataObject* open_tar_member(DataSet& ds, std::string_view bucket, std::string_view key, uint64_t index,
                             std::string_view label) {
    const std::string path = display_path(bucket, key);
    if (!usable(&ds)) {
        LOG_ERROR("dataset has no file system ", ERRNO(EINVAL));
        return new_error_dataobject(path, EINVAL, "dataset has no file system");
    }
    std::string message;
    CachedArchive* archive = archive_for(ds, bucket, key, label, &message);
    if (!archive) {
        int err = zelkor::get_errno();
        LOG_ERROR(message, ' ', ERRNO(err));
        return new_error_dataobject(path, err, message);
    }
    // The member is opened and read whole here: both read the archive.
    auto read_member = [&]() -> IDataObject* {
        tar::TarArchiveFile* member = archive->open(index);
        if (!member) {
            int err = zelkor::get_errno();
            message = "failed to open tar file with index '" + std::to_string(index) + "': " + strerror(err);
            LOG_ERROR(message, ' ', ERRNO(err));
            return new_error_dataobject(path, err, message);
        }
        IDataObject* obj = new_tarfile_dataobject(member, nullptr, index);
        delete member;
        return obj;
    };
    if (!reads_on_executor(ds)) return read_member();
    IDataObject* obj = run_on_executor(ds.fs->executor(), read_member);
    if (!obj) {
        int err = zelkor::get_errno();
        message = "failed to open tar file with index '" + std::to_string(index) + "': " + strerror(err);
        return new_error_dataobject(path, err, message);
    }
    return obj;
}

tar::TarArchive* DataSet::open_tar_archive(std::string_view bucket, std::string_view tar_key, std::string* message,
                                           std::string_view index_key) {
    LOG_INFO("open tar archive ", "[bucket=", LOGGED_PATH(bucket), "][tar_key=", LOGGED_PATH(tar_key),
             "][index_key=", LOGGED_PATH(index_key), "][src_fs=", static_cast<const void*>(raw_fs), "]");
    std::string tar_path, index_path;
    if (!usable(this)) {
        *message = "dataset has no file system";
    } else if (!object_path(bucket, tar_key, &tar_path) || !object_path(bucket, index_key, &index_path)) {
        *message = "invalid object name: NUL byte in bucket or key";
    } else if (const char* fault = bucket_fault(*this, bucket)) {
        *message = fault;
    } else if (names_no_object(raw_fs, tar_key, tar_path) || names_no_object(raw_fs, index_key, index_path)) {
        *message = NO_OBJECT_KEY;
    }
    if (!message->empty()) LOG_ERROR_RETURN(EINVAL, nullptr, "failed to open tar archive ", ERRNO(EINVAL));
    zelkor::fs::IFileSystem* src = raw_fs;
    tar::TarArchive* archive = run_on_executor(fs->executor(), [&]() -> tar::TarArchive* {
        zelkor::fs::IFile* tar_file = src->open(tar_path.c_str(), O_RDONLY);
        if (!tar_file) {
            int err = zelkor::get_errno();
            *message = "failed to open tar file '" + tar_path + "': " + strerror(err);
            LOG_ERROR(*message, ' ', ERRNO(err));
            return nullptr;
        }
        zelkor::fs::IFile* index_file = src->open(index_path.c_str(), O_RDONLY);
        if (!index_file) {
            int err = zelkor::get_errno();
            *message = "failed to open index file '" + index_path + "': " + strerror(err);
            LOG_ERROR(*message, ' ', ERRNO(err));
            delete tar_file;
            zelkor::set_errno(err);
            return nullptr;
        }
        // With ownership the archive releases both files, also when it fails.
        tar::TarArchive* a = ::open_tar_archive(tar_file, index_file, true);
        if (!a) {
            int err = zelkor::get_errno();
            *message = "failed to init tar archive: " + std::string(strerror(err));
            LOG_ERROR(*message, ' ', ERRNO(err));
        }
        return a;
    });
    if (!archive) {
        int err = zelkor::get_errno();
        // The executor refused the task: nothing filled the message.
        if (message->empty()) *message = "failed to open tar archive: " + std::string(strerror(err));
        LOG_ERROR_RETURN(err, nullptr, "failed to open tar archive ", ERRNO(err));
    }
    return archive;
}

IDataObjectIterator* DataSet::list_from_tar(std::string_view bucket, std::string_view tar_key,
                                            std::string_view index_key, const std::vector<uint64_t>& chunks,
                                            const std::vector<uint64_t>& sizes, bool prefetch, bool include_errors,
                                            std::string* error) {
    LOG_INFO("list from tar ", "[bucket=", LOGGED_PATH(bucket), "][tar_key=", LOGGED_PATH(tar_key), "][index_key=",
             LOGGED_PATH(index_key), "]", NAMED{"prefetch", prefetch});
    std::string message;
    IDataObjectIterator* it = nullptr;
    CachedArchive* archive = nullptr;
    if (!usable(this)) {
        message = "dataset has no file system";
        LOG_ERROR(message, ' ', ERRNO(EINVAL));
        zelkor::set_errno(EINVAL);
    } else if (const char* fault = bucket_fault(*this, bucket)) {
        // Before the cached archive is looked at: a call that names no bucket lists nothing.
        message = fault;
        LOG_ERROR(message, ' ', ERRNO(EINVAL));
        zelkor::set_errno(EINVAL);
    } else if (!(archive = archive_for(*this, bucket, tar_key, index_key, &message))) {
        LOG_ERROR(message, ' ', ERRNO());
    } else {
        tar::TarArchive* a = archive->archive.get();
        if (!prefetch) {
            // Made without include_errors whatever the caller asked: a member that cannot be read
            // reaches the caller as a failure, and the next call tries it again.
            LOG_INFO("list from tar archive without prefetch");
            it = new_tarfile_iterator(a, id, total, chunks, sizes, false, false, nullptr, nullptr, nullptr, 1);
        } else {
            DataSetConfig sec;
            GetSubConfig(sec, config, DATASET_SECTION);
            int32_t concurrency = sec.prefetch_concurrency();
            if (!prefetch_executor) init_global_resources();
            if (!chunks.empty() && int64_t(chunks.size()) < int64_t(concurrency)) concurrency = int32_t(chunks.size());
            if (!chunks.empty() && sizes.empty()) {
                LOG_INFO("list from tar indices with prefetch");
                it = new_py_iterator(nullptr, const_cast<std::vector<uint64_t>*>(&chunks), &tar_index_converter, true,
                                     include_errors, prefetch_executor, prefetch_allocator, prefetch_pool,
                                     concurrency, a, false, 4);
            } else {
                LOG_INFO("list from tar archive with prefetch");
                it = new_tarfile_iterator(a, id, total, chunks, sizes, true, include_errors, prefetch_executor,
                                          prefetch_allocator, prefetch_pool, concurrency);
            }
        }
        if (!it) {
            int err = zelkor::get_errno();
            message = "failed to create tarfile iterator: " + std::string(strerror(err));
            LOG_ERROR(message, ' ', ERRNO(err));
        } else {
            auto* held = new (std::nothrow) ArchiveIterator(it, archive->archive, fs, !prefetch && reads_on_executor(*this));
            if (!held) {
                delete it;
                it = nullptr;
                message = "failed to create tarfile iterator: " + std::string(strerror(ENOMEM));
                LOG_ERROR(message, ' ', ERRNO(ENOMEM));
                zelkor::set_errno(ENOMEM);
            } else {
                it = held;
            }
        }
    }
    zelkor::ErrnoSaver keep;
    if (error) *error = message;
    return it;
}

namespace {

// A destination of gen_tar_archive (the archive being built, or the index), which the generation
// publishes or drops at its end. A local destination is written to a temporary sibling of its
// file (connector/common/local_replace.h) and renamed over it only when the archive and the
// index are both whole; one that leads to an existing file that is not regular (a device, a pipe)
// is written through in place. An object destination is an upload, completed or aborted.
struct Destination {
    std::string path;                   // as the caller named it
    zelkor::fs::IFile* file = nullptr;  // owned until published or dropped
    DataObjectWrite* writer = nullptr;  // an object destination's write object, owned by `file`
    Replacement replaces;               // a local destination: where its links lead, what it replaces
    std::string tmp;                    // the temporary file written; empty: an object, or in place
    FileIdentity id;                    // the temporary file's, for its removal
};

// `obj` when it opened, else null with its errno (a failed object is deleted).
IDataObject* usable_object(IDataObject* obj) {
    if (obj && obj->size < 0) {
        int err = obj->failure_errno();
        delete obj;
        zelkor::set_errno(err);
        return nullptr;
    }
    return obj;
}

// The archive that an index is made from: a local file, or an object of the dataset
// ("zeb://bucket/key") read through one 4 MiB read-ahead buffer. Null with errno after the
// caller's ERROR line.
zelkor::fs::IFile* open_source_archive(DataSet& ds, const std::string& path) {
    if (!is_object_path(path)) {
        LOG_INFO("open tar file in local: ", LOGGED_PATH(path));
        return open_file(path.c_str(), O_RDONLY, 0644);
    }
    auto [bucket, key] = split_bucket_key(path);
    LOG_INFO("open tar file in zeb, bucket: ", LOGGED_PATH(bucket), ", key: ", LOGGED_PATH(key));
    IDataObject* obj = usable_object(ds.open_ro(bucket, key, 0, DataSet::OPEN_RANGED, ""));
    if (!obj) return nullptr;
    return new BufferedFile(new ObjectWrapFile(obj, true), INDEX_SCAN_BUFFER, 1, nullptr, 0, 0, true);
}

// Opens `d` for writing (`archive`: the archive, else the index): its temporary file (d->replaces
// filled beforehand), the file itself in place, or an upload of the dataset. The file, or null
// with errno after the caller's ERROR line.
zelkor::fs::IFile* open_destination(DataSet& ds, zelkor::fs::IFileSystem* local, bool archive, Destination* d) {
    if (!is_object_path(d->path)) {
        if (archive) LOG_INFO("new tar file in local: ", LOGGED_PATH(d->path));
        if (d->replaces.in_place) {
            d->file = open_file(d->path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        } else if ((d->file = open_temporary(local, d->path, d->replaces, &d->tmp))) {
            d->id = identify(d->file);
            LOG_INFO("writing through a temporary file [path=", LOGGED_PATH(d->path), "][tmp=", LOGGED_PATH(d->tmp),
                     "]");
        }
        if (d->file && !archive) LOG_INFO("new tar index file in local: ", LOGGED_PATH(d->path));
        return d->file;
    }
    auto [bucket, key] = split_bucket_key(d->path);
    if (archive) LOG_INFO("new tar file in zeb, bucket: ", LOGGED_PATH(bucket), ", key: ", LOGGED_PATH(key));
    IDataObject* obj = usable_object(ds.open_wo(bucket, key));
    if (!obj) return nullptr;
    d->writer = dynamic_cast<DataObjectWrite*>(obj);
    d->file = new ObjectWrapFile(obj, true);
    if (!archive) LOG_INFO("new tar index file in zeb, bucket: ", LOGGED_PATH(bucket), ", key: ", LOGGED_PATH(key));
    return d->file;
}

// A destination file of a generation as the archive writer sees it: the writer logs a failed
// write of its end blocks or index and goes on (its destructor has no result), so the wrapper
// keeps the first failure for the generation to report. It does not own the file: the
// generation publishes or drops the file itself once the writer is done.
class WatchedFile final : public zelkor::fs::ForwardFileBase_Ownership<zelkor::fs::IFile> {
public:
    WatchedFile(zelkor::fs::IFile* file, int* error) : ForwardFileBase_Ownership(file, false), error(error) {}

    ssize_t write(const void* buf, size_t count) override { return watch(file->write(buf, count), count); }
    ssize_t pwrite(const void* buf, size_t count, off_t offset) override {
        return watch(file->pwrite(buf, count, offset), count);
    }

private:
    ssize_t watch(ssize_t r, size_t count) {
        // A write that takes nothing is a failure too: the writer's loop calls it EIO.
        if ((r < 0 || (r == 0 && count > 0)) && *error == 0) {
            int e = r < 0 ? zelkor::get_errno() : EIO;
            *error = e > 0 ? e : EIO;
        }
        return r;
    }

    int* const error;  // the generation's; outlives the wrapper
};

// Sends every byte of `d` without publishing it: an upload is sent whole, a temporary file is
// synced, so that a crash after its rename finds no name over missing data. 0, or -1 with errno.
int settle(Destination& d) {
    if (d.writer) return d.writer->settle();
    if (d.tmp.empty() || d.file->fsync() == 0) return 0;
    zelkor::ErrnoSaver keep;
    LOG_ERROR("failed to sync [path=", LOGGED_PATH(d.path), "][tmp=", LOGGED_PATH(d.tmp), "] ", ERRNO());
    return -1;
}

// Publishes `d` and deletes its file: an upload is completed; a temporary file is closed and
// renamed over the file it replaces (removed again when either fails); a file written in place is
// closed. A failure is kept in *error unless one is there.
void publish(Destination& d, zelkor::fs::IFileSystem* local, int* error) {
    int rc = d.file->close();
    int err = rc != 0 ? zelkor::get_errno() : 0;
    if (rc != 0 && !d.writer) LOG_ERROR("failed to close [path=", LOGGED_PATH(d.path), "] ", ERRNO(err));
    if (rc == 0 && !d.tmp.empty() && local->rename(d.tmp.c_str(), d.replaces.target.c_str()) != 0) {
        err = zelkor::get_errno();
        LOG_ERROR("failed to rename the temporary file over the file [path=", LOGGED_PATH(d.path), "][target=",
                  LOGGED_PATH(d.replaces.target), "][tmp=", LOGGED_PATH(d.tmp), "] ", ERRNO(err));
        rc = -1;
    }
    if (rc != 0) {
        if (!d.tmp.empty()) remove_partial(local, d.tmp, d.id);
        if (*error == 0) *error = err > 0 ? err : EIO;
    }
    delete d.file;
    d.file = nullptr;
}

// A destination that is not to be published, deleted with its file: an upload is aborted and a
// temporary file removed, so that the previous object or file stays; a file written in place is
// only closed (what it got stays in it).
void drop(Destination& d, zelkor::fs::IFileSystem* local) {
    if (!d.file) return;
    zelkor::ErrnoSaver keep;
    if (d.writer) {
        d.writer->abort();
        LOG_ERROR("not published, the previous object stays: ", LOGGED_PATH(d.path));
    } else {
        d.file->close();
        if (!d.tmp.empty()) {
            remove_partial(local, d.tmp, d.id);
            LOG_ERROR("not published, the previous file stays: ", LOGGED_PATH(d.path));
        }
    }
    delete d.file;
    d.file = nullptr;
}

// The listing of an object source: the whole prefix in this process (id 0 of 1), with the
// preloading settings of list_with_preload. Its list service gets a name of its own, so that no
// other process of the dataset's job takes a share of it.
IDataObjectIterator* list_source(DataSet& ds, const std::string& bucket, const std::string& prefix) {
    static std::atomic<uint64_t> listings{0};
    DataSetConfig sec;
    GetSubConfig(sec, ds.config, DATASET_SECTION);
    const uint64_t prefetch_bytes = sec.prefetch_bytes();
    const int concurrency = sec.prefetch_concurrency();
    const int workers = sec.prefetch_worker();
    const bool fast = sec.enable_fast_list() && !ds.is_local;
    const bool batch_get = sec.enable_batch_get();
    const int batch_size = sec.batch_get_size();
    DataSetConfig::FastList fl{1, 1};
    if (fast) fl = sec.fast_list_params();
    const std::string uuid = ds.uuid + "-tar-" + std::to_string(getpid()) + "-" + std::to_string(listings++);
    return new_mp_iterator(uuid, ds.fs, bucket, 0, prefix, 1, false, prefetch_bytes, concurrency, workers,
                           fast ? false : ds.is_local, ds.io_engine_type, fast, fl.concurrency, fl.worker, batch_get,
                           batch_size);
}

// Appends every object of the source to `archive`. 0, or -1 with errno after an ERROR line: the
// listing could not start or failed, an object could not be read, or an append failed.
int append_objects(DataSet& ds, tar::TarArchive* archive, const std::string& source) {
    auto [bucket, prefix] = split_bucket_key(source);
    LOG_INFO("generate tar archive from zeb, bucket: ", LOGGED_PATH(bucket), ", prefix: ", LOGGED_PATH(prefix));
    IDataObjectIterator* it = list_source(ds, bucket, prefix);
    if (!it) LOG_ERRNO_RETURN(-1, "failed to list tar archive source: ", LOGGED_PATH(source), ' ', ERRNO());
    int rc = 0;
    while (IDataObject* obj = it->next()) {
        if (obj->size < 0) {
            // A failed object or a failed listing: the archive would lack members, and saying it
            // was made would hide that.
            int err = obj->failure_errno();
            if (obj->key.empty()) {
                LOG_ERROR("failed to list objects: ", LOGGED_PATH(source), ", ", obj->error_msg(), ' ', ERRNO(err));
            } else {
                LOG_ERROR("failed to read object: ", LOGGED_PATH(obj->key), ", ", obj->error_msg(), ' ', ERRNO(err));
            }
            delete obj;
            zelkor::set_errno(err);
            rc = -1;
            break;
        }
        const std::string key = obj->key;
        const uint64_t size = uint64_t(obj->size);
        ObjectWrapFile file(obj, true);
        if (archive->append_regfile(&file, key) < 0) {
            LOG_ERROR("failed to append file: ", LOGGED_PATH(key), ' ', ERRNO());
            rc = -1;
            break;
        }
        uint64_t count = tar_file_count.fetch_add(1, std::memory_order_relaxed) + 1;
        uint64_t total = tar_total_size.fetch_add(size, std::memory_order_relaxed) + size;
        if (count % AUDIT_EVERY == 0) LOG_INFO("generate audit, cnt ", count, ", size ", total);
    }
    zelkor::ErrnoSaver keep;
    delete it;
    return rc;
}

// The result of a generation whose own steps gave `rc`: -1 too, with errno `write_error`, when
// writing or closing a destination (`what`) failed after them.
int written(int rc, int write_error, const char* what, const std::string& path) {
    if (rc == 0 && write_error != 0) {
        LOG_ERROR("failed to write ", what, ": ", LOGGED_PATH(path), ' ', ERRNO(write_error));
        zelkor::set_errno(write_error);
        return -1;
    }
    return rc;
}

// Whether two local paths name one file, existing or not: one inode, or, for a file not made yet,
// one name in one directory.
bool same_local_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    const bool a_exists = ::stat(a.c_str(), &sa) == 0, b_exists = ::stat(b.c_str(), &sb) == 0;
    if (a_exists || b_exists) return a_exists && b_exists && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    auto split = [](const std::string& p) -> std::pair<std::string, std::string> {
        const size_t slash = p.rfind('/');
        if (slash == std::string::npos) return {".", p};
        return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
    };
    const auto [a_dir, a_name] = split(a);
    const auto [b_dir, b_name] = split(b);
    // Names that are no file of their own fail when they are opened.
    if (a_name != b_name || a_name.empty() || a_name == "." || a_name == "..") return false;
    return ::stat(a_dir.c_str(), &sa) == 0 && ::stat(b_dir.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Whether the archive and the index are one file or object: the index, saved last, would then
// replace the archive that was just read or written, and the call would still succeed. Local
// destinations are compared where their links lead (the archive of index_only as named: it is
// read), so that other spellings of one file ("./a.tar", a link, a second slash) meet.
bool one_destination(const Destination& tar, const Destination& index, bool index_only) {
    if (is_object_path(tar.path) || is_object_path(index.path)) {
        return is_object_path(tar.path) && is_object_path(index.path) &&
               split_bucket_key(tar.path) == split_bucket_key(index.path);
    }
    return same_local_file(index_only ? tar.path : tar.replaces.target, index.replaces.target);
}

}  // namespace

int DataSet::gen_tar_archive(const std::string& tar_path, const std::string& index_path,
                             const std::string& source_path, bool index_only) {
    if (!index_only && source_path.empty()) LOG_ERROR_RETURN(EINVAL, -1, "source path is required");
    if (!usable(this)) LOG_ERROR_RETURN(EINVAL, -1, "dataset has no file system");
    for (const std::string* p : {&tar_path, &index_path, &source_path}) {
        // Paths go to C strings: one holding a NUL byte would name another file.
        if (p->find('\0') != std::string::npos) LOG_ERROR_RETURN(EINVAL, -1, "invalid path: NUL byte in a path");
    }
    // Checked before anything is opened or listed: an object path "zeb:///key" names no bucket.
    for (const std::string* p : {&tar_path, &index_path, &source_path}) {
        if (index_only && p == &source_path) continue;  // not looked at
        if (!is_object_path(*p)) continue;
        if (const char* fault = bucket_fault(*this, split_bucket_key(*p).first)) {
            LOG_ERROR_RETURN(EINVAL, -1, fault, ": ", LOGGED_PATH(*p));
        }
    }
    Destination tar, index;
    tar.path = tar_path;
    index.path = index_path;
    std::unique_ptr<zelkor::fs::IFileSystem> local;
    if (!is_object_path(tar_path) || !is_object_path(index_path)) {
        local.reset(zelkor::fs::new_localfs_adaptor(nullptr, zelkor::fs::ioengine_psync));
        if (!local) LOG_ERRNO_RETURN(-1, "failed to open the local file system ", ERRNO());
    }
    for (Destination* d : {&tar, &index}) {
        if ((d == &tar && index_only) || is_object_path(d->path)) continue;
        if (prepare_replacement(local.get(), d->path, &d->replaces) != 0) {
            LOG_ERRNO_RETURN(-1, d == &tar ? "failed to open tar file: " : "failed to open tar index file: ",
                             LOGGED_PATH(d->path), ' ', ERRNO());
        }
    }
    // Checked before anything is opened or written.
    if (one_destination(tar, index, index_only)) {
        LOG_ERROR_RETURN(EINVAL, -1, "tar file and tar index file are one file: ", LOGGED_PATH(tar_path), ", ",
                         LOGGED_PATH(index_path));
    }
    // The cached archive may be the one about to be rewritten: its open file would then show the
    // new bytes through the old index, and a later listing of the same names would skip or
    // misplace members without an error (or, in the object store, fail for good on the changed
    // object). Names cannot tell whether it is the same archive (another spelling of the path, a
    // link), so the cache is emptied and the next tar call opens its archive anew.
    if (tar_archive != nullptr) {
        LOG_INFO("release cached tar archive before generating an archive or index");
        drop_tar_archive(false);
    }
    zelkor::fs::IFile* tar_file =
        index_only ? open_source_archive(*this, tar_path) : open_destination(*this, local.get(), true, &tar);
    if (!tar_file) LOG_ERRNO_RETURN(-1, "failed to open tar file: ", LOGGED_PATH(tar_path), ' ', ERRNO());
    if (!open_destination(*this, local.get(), false, &index)) {
        zelkor::ErrnoSaver keep;
        LOG_ERROR("failed to open tar index file: ", LOGGED_PATH(index_path), ' ', ERRNO());
        if (index_only) {
            delete tar_file;
        } else {
            drop(tar, local.get());
        }
        return -1;
    }
    int write_error = 0;
    auto* watched_index = new WatchedFile(index.file, &write_error);
    if (index_only) {
        LOG_INFO("generate tar index from tar file: ", LOGGED_PATH(tar_path));
        // It deletes the archive file and the wrapper, never the index file itself.
        int rc = gen_tar_archive_index(tar_file, watched_index) == 0 ? 0 : -1;
        int err = zelkor::get_errno();
        if (rc == 0 && write_error == 0 && settle(index) != 0) write_error = zelkor::get_errno();
        if (rc == 0 && write_error == 0) {
            publish(index, local.get(), &write_error);
        } else {
            drop(index, local.get());
        }
        zelkor::set_errno(err);
        return written(rc, write_error, "tar index", index_path);
    }
    auto* watched_tar = new WatchedFile(tar.file, &write_error);
    tar::TarArchive* archive = new_tar_archive(watched_tar, watched_index, true);
    if (!archive) {
        // It deleted the two wrappers.
        zelkor::ErrnoSaver keep;
        LOG_ERROR("failed to create tar archive ", ERRNO());
        drop(tar, local.get());
        drop(index, local.get());
        return -1;
    }
    int rc = 0;
    bool appended_all = true;
    if (is_object_path(source_path)) {
        rc = append_objects(*this, archive, source_path);
        appended_all = rc == 0;
    } else {
        std::string dir = source_path;
        if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        LOG_INFO("generate tar archive from dir: ", LOGGED_PATH(dir));
        TreeWalk walk{archive, {tar.id, index.id}};
        if (walk_directory_files(dir.c_str(), &walk, &append_tree_file) < 0) {
            // The members appended so far still make a whole archive, but not the whole tree.
            LOG_ERROR("failed to traverse directory: ", LOGGED_PATH(dir), ' ', ERRNO());
            rc = -1;
        }
    }
    int err = zelkor::get_errno();
    if (appended_all) {
        LOG_INFO("generate tar archive done, total size ", tar_total_size.load(std::memory_order_relaxed), ", cnt ",
                 tar_file_count.load(std::memory_order_relaxed));
    }
    // A writing archive's destructor ends the archive and saves the index (and deletes the
    // wrappers); the files stay open for what follows.
    delete archive;
    // Archive and index are published as a pair, and only a pair that is whole: an index beside
    // an archive it does not describe leaves neither the new archive nor the previous one
    // readable, and a generation that fails leaves the previous pair as it was. Both are sent
    // (or synced) whole before either is published; the archive goes first, and once a step of
    // either has failed, what is not yet published is dropped. The one mismatch left, a new
    // archive beside the previous index, is what opening a pair checks for.
    for (Destination* d : {&tar, &index}) {
        if (rc == 0 && write_error == 0 && settle(*d) != 0) write_error = zelkor::get_errno();
    }
    // Another generation of the same pair renames into the same directories: holding them from
    // the first rename to the second keeps its renames out from between this one's.
    std::optional<PublishLock> renaming;
    if (rc == 0 && write_error == 0) {
        std::vector<std::string> targets;
        for (Destination* d : {&tar, &index}) {
            if (!d->tmp.empty()) targets.push_back(d->replaces.target);
        }
        if (!targets.empty()) renaming.emplace(targets, tar_path);
    }
    for (Destination* d : {&tar, &index}) {
        if (rc == 0 && write_error == 0) {
            publish(*d, local.get(), &write_error);
            if (d == &tar) {
                if (void (*pause)() = between_pair_publications.load()) pause();
            }
        } else {
            drop(*d, local.get());
        }
    }
    renaming.reset();
    zelkor::set_errno(err);
    return written(rc, write_error, "tar archive or its index", tar_path);
}

void for_tests::set_between_pair_publications(void (*pause)()) { between_pair_publications.store(pause); }
