#include "connector/dataset/dataset.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "connector/auth/credential-provider.h"
#include "connector/common/completion_waiter.h"
#include "connector/dataset/dataset_common.h"
#include "connector/dataset/dataset_fs.h"
#include "connector/dataset/dataset_tar.h"
#include "connector/iterators/iterator.h"
#include "connector/iterators/listing_iterator.h"
#include "connector/iterators/mp_iterator.h"
#include "connector/iterators/mp_records.h"
#include "connector/objects/allocator.h"
#include "connector/objects/connector.h"
#include "connector/objects/object_basic.h"
#include "connector/objects/object_mem.h"
#include "connector/objects/object_mmap.h"
#include "connector/objects/object_write.h"
#include "connector/tar/tar-archive.h"
#include "connector/zebfs/object_path.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/common/current.h"
#include "runtime/common/log-path.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/localfs.h"
#include "runtime/fs/path.h"
#include "runtime/io/executor.h"
#include "runtime/io/work-pool.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/http/url.h"
#include "runtime/thread/stack-allocator.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"

const char* const connector_run_dir = "/var/run/zeb-connector/";

namespace {

using zelkor::ERRNO;
using zelkor::LOGGED_PATH;
using zelkor::NAMED;

// Every thread the dataset layer starts (and a calling thread it initialises) runs with these.
constexpr zelkor::ZelkorOptions RUNTIME_OPTIONS{32, 0, 1000, false, false};
constexpr zelkor::QueueIdleOptions EXECUTOR_IDLE{-1, 1024};

constexpr uint64_t LOG_FILE_MAX_SIZE = 104857600;
constexpr int LOG_FILE_MAX_FILES = 3;
// The directory of a log file is created through a 4096-byte path buffer, terminator included.
constexpr size_t LOG_DIR_MAX = 4095;

// Heap settings of the host process (see new_zeb_dataset): 32 MiB is the largest mmap threshold
// the C library accepts on 64-bit systems, and the top of the heap is trimmed beyond twice that.
constexpr int MMAP_THRESHOLD = 32 << 20;
constexpr int TRIM_THRESHOLD = 2 * MMAP_THRESHOLD;

std::string& run_dir_storage() {
    static std::string dir = connector_run_dir;
    return dir;
}

// A thread the dataset layer made a runtime thread (on its first call, or by creating a dataset)
// leaves the runtime when it ends, so that its engine and vCPU (two descriptors and their memory)
// do not outlive it: a job that makes a dataset in each worker thread it starts would leak them
// per thread. A dataset made on the main thread leaves it a runtime thread: its end is the
// process's, and at exit that dataset may still be alive.
struct LazyRuntimeThread {
    bool initialised = false;
    ~LazyRuntimeThread() {
        if (initialised) zelkor::fini();
    }
};
thread_local LazyRuntimeThread t_lazy_runtime;

// Operations are called from whatever thread the caller uses; the objects and iterators they
// hand out wait with runtime waits, so the calling thread must be a runtime thread.
void ensure_runtime_thread(int32_t event_engine) {
    if (zelkor::current_thread() != nullptr) return;
    zelkor::ErrnoSaver keep;
    if (zelkor::init(uint64_t(event_engine), zelkor::INIT_IO_NONE, RUNTIME_OPTIONS) == 0) {
        t_lazy_runtime.initialised = true;
        LOG_DEBUG("the calling thread became a runtime thread ", NAMED{"event_engine", uint64_t(event_engine)});
    } else {
        LOG_WARN("the calling thread cannot become a runtime thread ", ERRNO());
    }
}

}  // namespace

// A dataset made by the default constructor has no file system: every operation refuses.
bool usable(DataSet* ds) {
    if (ds->fs == nullptr) return false;
    ensure_runtime_thread(ds->event_engine);
    return true;
}

// "/" bucket "/" key as it stands, for messages.
std::string display_path(std::string_view bucket, std::string_view key) {
    std::string p;
    p.reserve(bucket.size() + key.size() + 2);
    p.append("/").append(bucket).append("/").append(key);
    return p;
}

// The object path. False for a name holding a NUL byte: the file systems take C strings, so the
// name would be cut short there and name another object.
bool object_path(std::string_view bucket, std::string_view key, std::string* path) {
    if (bucket.find('\0') != std::string_view::npos || key.find('\0') != std::string_view::npos) return false;
    *path = display_path(bucket, key);
    return true;
}

bool names_no_object(zelkor::fs::IFileSystem* fs, std::string_view key, std::string_view path) {
    return names_no_object(key) || path_names_no_object(path, fs);
}

const char* bucket_fault(const DataSet& ds, std::string_view bucket) {
    return ds.is_local ? nullptr : FileSystem::bucket_argument_fault(bucket);
}

namespace {

std::string errno_text(int err) { return strerror(err); }

}  // namespace

void set_connector_run_dir_for_test(const std::string& dir) {
    std::string d = dir.empty() ? std::string(connector_run_dir) : dir;
    if (d.back() != '/') d.push_back('/');
    run_dir_storage() = d;
    // The multi-process listings put their sockets there.
    set_mp_run_dir_for_testing(d);
}

// ---------------------------------------------------------------------------------------------
// Creation

std::string prepare_log_file_path(std::string_view path, std::string_view default_name, int32_t id,
                                  zelkor::fs::IFileSystem* fs, std::string* error) {
    std::string file(path);
    if (!file.empty() && file.back() == '/') file.append(default_name);
    if (file.empty() || file[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            int err = errno;
            if (error) *error = "failed to get cwd for path '" + std::string(path) + "': " + errno_text(err);
            errno = err;
            return {};
        }
        LOG_INFO("[cwd=", LOGGED_PATH(cwd), "]");
        file = std::string(cwd) + "/" + file;
    }
    file += "_" + std::to_string(id);

    // The file name never ends in "/" once the id is appended.
    std::string dir = file.substr(0, file.rfind('/') + 1);
    int err = 0;
    if (dir.size() >= LOG_DIR_MAX) {
        err = ENAMETOOLONG;
    } else if (fs == nullptr) {
        err = EINVAL;
    } else if (zelkor::fs::mkdir_recursive(dir, fs, 0755) != 0) {
        err = errno;
    }
    if (err != 0) {
        if (error) *error = "failed to mkdir '" + dir + "' for path '" + file + "': " + errno_text(err);
        errno = err;
        return {};
    }
    return file;
}

namespace {

// Transparent huge pages stay off for the heap, the stacks and the host's own memory, where a
// 2 MiB page backing a few KiB in use would be memory kept for nothing. Mappings that ask for
// huge pages themselves (the upload ring, pool blocks about to take a large object) are written
// whole, and there one fault per 2 MiB instead of 512 is most of what a first checkpoint costs.
// Since Linux 6.18 the process opt-out can spare them (PR_THP_DISABLE_EXCEPT_ADVISED); an older
// kernel refuses the flag with EINVAL and everything takes 4 KiB pages, as before.
void disable_unadvised_huge_pages() {
#ifndef PR_THP_DISABLE_EXCEPT_ADVISED
    constexpr unsigned long PR_THP_DISABLE_EXCEPT_ADVISED = 1ul << 1;
#endif
    zelkor::ErrnoSaver keep;
    if (prctl(PR_SET_THP_DISABLE, 1, PR_THP_DISABLE_EXCEPT_ADVISED, 0, 0) == 0) return;
    if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) LOG_WARN("failed to turn transparent huge pages off ", ERRNO());
}

}  // namespace

DataSet* new_zeb_dataset(std::string_view endpoint_arg, CredentialProvider* provider, std::string_view config_path,
                         std::string_view uuid, int32_t id, int32_t total, std::string* error,
                         std::string_view region_arg) {
    if (error) error->clear();
    std::string text;
    // Fails the call after its ERROR line: the error text, errno, null.
    auto fail = [&](int err) -> DataSet* {
        if (error) *error = text;
        errno = err;
        return nullptr;
    };

    // The process as the dataset's threads want it, set again by every creation. Setting any
    // threshold ends the C library's adaptive mmap threshold for the whole host process: left at
    // its 128 KiB start, every large allocation (each object's bytes, the host's own arrays) would
    // be a fresh mapping, faulted page by page and unmapped on free. So the mmap threshold is fixed
    // at the ceiling the adaptive one reaches, above the buffers the connector hands out, and heap
    // tops beyond twice that are still given back to the system.
    mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
    mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
    disable_unadvised_huge_pages();
    zelkor::set_zelkor_thread_stack_allocator(nullptr, zelkor::pooled_stack_alloc, nullptr,
                                              zelkor::pooled_stack_dealloc);
    zelkor::set_bypass_threadpool();

    std::string endpoint(endpoint_arg);
    const std::string region(region_arg);
    LOG_INFO("new zeb dataset, uuid: ", LOGGED_PATH(uuid), " id: ", id, ", total: ", total, ", pid: ", getpid(),
             ", endpoint: ", zelkor::net::http::LOGGED_URL(endpoint));

    // Arguments that would reach a division, a socket path or a C string cut short.
    if (total <= 0 || id < 0 || id >= total) {
        text = "invalid id or total [id=" + std::to_string(id) + "][total=" + std::to_string(total) + "]";
        LOG_ERROR(text, ' ', ERRNO(EINVAL));
        return fail(EINVAL);
    }
    std::string socket_path;
    if (mp_socket_path(uuid, &socket_path) != 0) {
        text = "invalid dataset uuid: only letters, digits, '.', '_' and '-' are allowed, without \"..\", "
               "within the socket path limit";
        LOG_ERROR(text, ' ', ERRNO(EINVAL));
        return fail(EINVAL);
    }
    // The endpoint and the region travel in header lines (Host, the signature's scope): a CR or
    // LF there would only show up later, as every request failing.
    static constexpr std::string_view LINE_BREAKING("\r\n\0", 3);
    if (endpoint.find_first_of(LINE_BREAKING) != std::string::npos ||
        region.find_first_of(LINE_BREAKING) != std::string::npos ||
        config_path.find('\0') != std::string_view::npos) {
        text = "invalid argument: endpoint and region must not hold a CR, LF or NUL byte, "
               "nor the config path a NUL byte";
        LOG_ERROR(text, ' ', ERRNO(EINVAL));
        return fail(EINVAL);
    }
    // The endpoint is read here, once: the file system builds every request's connection, Host
    // header, target and signature from this parse, never from the text again.
    ZebEndpoint parsed;
    if (!endpoint.empty()) {
        // Requests address "<bucket>.<endpoint>" and sign "/<bucket>/<key>": whatever the endpoint
        // carries beyond its host and port would end up in that host or beside the signed path,
        // so that every request fails (or reads another object), and "<bucket>.<IP address>"
        // names no host at all. The refused endpoint is named as every log line names a URL:
        // user information, a query (presigned URLs sign there) or a fragment would otherwise
        // carry a secret into the log and the caller's text.
        const char* fault = parse_zeb_endpoint(endpoint, &parsed);
        const std::string shown = zelkor::net::http::logged_url_text(endpoint);
        if (parsed.ip_literal) {
            text = "invalid endpoint '" + shown +
                   "': its host is an IP address, which requests addressed to <bucket>.<host> cannot reach; "
                   "give the service's host name";
        } else if (fault) {
            text = "invalid endpoint '" + shown + "': " + fault + "; give [http://|https://]host[:port]";
        }
        if (!text.empty()) {
            LOG_ERROR(text, ' ', ERRNO(EINVAL));
            return fail(EINVAL);
        }
    }

    if (!endpoint.empty()) {
        if (provider == nullptr) {
            LOG_ERROR("invalid credential provider");
            return fail(EINVAL);
        }
        std::string message;
        if (!provider->refresh(&message)) {
            int err = errno;
            text = "failed to validate credential provider: " + message;
            LOG_ERROR(text);
            return fail(err);
        }
    }

    const std::string conf_path = config_path.empty() ? std::string(DEFAULT_CONFIG_PATH) : std::string(config_path);
    ConnectorConfig conf;
    if (!ParseJSON(conf_path.c_str(), conf) || !conf.CheckTypes()) {
        int err = errno;
        text = "failed to parse config file '" + conf_path + "': " + errno_text(err);
        LOG_ERROR(text, ' ', ERRNO(err));
        return fail(err);
    }
    LOG_INFO("[config_path=", LOGGED_PATH(conf_path), "]");

    std::unique_ptr<zelkor::fs::IFileSystem> tmp_fs(zelkor::fs::new_localfs_adaptor(nullptr, 0));
    const std::string& run_dir = run_dir_storage();
    if (!tmp_fs || zelkor::fs::mkdir_recursive(run_dir, tmp_fs.get(), 0755) != 0) {
        int err = errno;
        text = "failed to mkdir '" + run_dir + "': " + errno_text(err);
        LOG_ERROR(text, ' ', ERRNO(err));
        return fail(err);
    }

    const int level = conf.log_level();
    LOG_INFO("set log level: ", level);
    zelkor::main_log_channel.set_level(level);

    // The main log, then the audit log. A file that cannot be opened leaves its channel on the
    // output it had, with the opener's own ERROR line.
    struct LogFile {
        std::string (ConnectorConfig::*base)() const;  // empty: the channel stays as it is
        const char* default_name;
        const char* announce;
        int (*open)(const char* path, uint64_t max_size, int max_files, uint64_t rate_limit);
    };
    static constexpr LogFile LOG_FILES[] = {
        {&ConnectorConfig::log_path, "connector.log", "set log path: ", zelkor::log_output_file},
        {&ConnectorConfig::audit_path, "audit.log", "set audit path: ", zelkor::audit_output_file},
    };
    for (const LogFile& lf : LOG_FILES) {
        const std::string base = (conf.*lf.base)();
        if (base.empty()) continue;
        std::string file = prepare_log_file_path(base, lf.default_name, id, tmp_fs.get(), &text);
        if (file.empty()) {
            int err = errno;
            LOG_ERROR(text, ' ', ERRNO(err));
            return fail(err);
        }
        LOG_INFO(lf.announce, LOGGED_PATH(file));
        lf.open(file.c_str(), LOG_FILE_MAX_SIZE, LOG_FILE_MAX_FILES, zelkor::LOG_UNLIMITED);
    }
    tmp_fs.reset();

    {
        DataSetConfig sec;
        GetSubConfig(sec, conf, DATASET_SECTION);
        prefetch_unit = sec.prefetch_unit_bytes();
    }

    const int io_engine_type = conf.io_engine_type();
    const uint64_t event_flags = io_engine_type == IO_ENGINE_IOURING ? zelkor::INIT_EVENT_IOURING : zelkor::INIT_EVENT_EPOLL;

    auto* executor = new zelkor::Executor(event_flags, zelkor::INIT_IO_NONE, RUNTIME_OPTIONS, EXECUTOR_IDLE);
    bool is_local = false;
    // An executor that could not make its event engine (no descriptor left for it) would serve
    // this dataset for good without one, long after descriptors are free again: every wait on a
    // socket or an io_uring file would fail with ENOSYS. The dataset is refused instead, with
    // the cause.
    int engine_error = 0;
    zelkor::fs::IFileSystem* raw_fs = run_on_executor(executor, [&]() -> zelkor::fs::IFileSystem* {
        if ((engine_error = executor->engine_error()) != 0) return nullptr;
        return make_dataset_fs(parsed, region, io_engine_type, provider, conf, &is_local);
    });
    if (raw_fs == nullptr && engine_error != 0) {
        delete executor;
        text = "no event engine for the dataset's executor: " + errno_text(engine_error);
        LOG_ERROR(text, ' ', ERRNO(engine_error));
        return fail(engine_error);
    }
    if (raw_fs == nullptr) {
        int err = errno;
        delete executor;
        text = "failed to new zebfs: " + (err == ERR_INFER_REGION ? std::string("failed to infer region from endpoint")
                                                                  : errno_text(err));
        LOG_ERROR(text, ' ', ERRNO(err));
        return fail(err);
    }

    IExecForwardFS* fs = new_exec_forward_fs(raw_fs, executor, event_flags);
    if (fs == nullptr) {
        // Only for null arguments, which cannot happen here; the file system still belongs to
        // the executor's thread.
        int err = errno;
        run_on_executor(executor, [&] {
            delete raw_fs;
            return 0;
        });
        delete executor;
        text = "failed to new zebfs: " + errno_text(err);
        return fail(err);
    }

    if (!reset_all_handle_registered) {
        pthread_atfork(nullptr, nullptr, reset_all_handle);
        LOG_INFO("reset_all_handle registed ", "[getpid()=", getpid(), "]");
        reset_all_handle_registered = true;
    }

    return new DataSet(conf, fs, raw_fs, uuid, id, total, provider, is_local, io_engine_type);
}

DataSet* new_zeb_dataset(std::string_view endpoint, std::string_view cred_path, std::string_view config_path,
                         std::string_view uuid, int32_t id, int32_t total, std::string* error,
                         std::string_view region) {
    const std::string path = cred_path.empty() ? std::string(default_credentials_path) : std::string(cred_path);
    LOG_INFO("", "[cred_path=", LOGGED_PATH(path), "]");
    CredentialProvider* provider = new_file_credential_provider(std::string_view(path));
    if (provider == nullptr) {
        int err = errno;
        if (error) *error = "failed to create credential provider: " + errno_text(err);
        errno = err;
        return nullptr;
    }
    DataSet* ds = new_zeb_dataset(endpoint, provider, config_path, uuid, id, total, error, region);
    if (ds == nullptr) {
        zelkor::ErrnoSaver keep;
        delete provider;
    }
    return ds;
}

// ---------------------------------------------------------------------------------------------
// Lifetime

DataSet::DataSet() = default;

DataSet::DataSet(const rapidjson::Value& conf, IExecForwardFS* fs_, zelkor::fs::IFileSystem* raw_fs_,
                 std::string_view uuid_, int32_t id_, int32_t total_, CredentialProvider* provider_, bool is_local_,
                 int32_t io_engine_type_)
    : fs(fs_),
      raw_fs(raw_fs_),
      id(id_),
      total(total_),
      uuid(uuid_),
      provider(provider_),
      ring_cache(new UploadRingCache),
      is_local(is_local_),
      io_engine_type(io_engine_type_),
      event_engine(io_engine_type_ == IO_ENGINE_IOURING ? int32_t(zelkor::INIT_EVENT_IOURING)
                                                        : int32_t(zelkor::INIT_EVENT_EPOLL)) {
    // The creating thread becomes a runtime thread until it ends; one that already is keeps its
    // engine (init refuses without a word). Other threads become runtime threads at their first
    // call (ensure_runtime_thread), so the dataset outlives this thread.
    if (zelkor::init(uint64_t(event_engine), zelkor::INIT_IO_NONE, RUNTIME_OPTIONS) == 0 && gettid() != getpid()) {
        t_lazy_runtime.initialised = true;
    }
    config.CopyFrom(conf, config.GetAllocator());
    LOG_INFO("construct dataset, id: ", id, ", total: ", total, ", io engine: ", io_engine_type,
             ", event engine: ", event_engine, ", pid: ", getpid());
}

DataSet::~DataSet() {
    LOG_INFO("destruct dataset, pid: ", getpid());
    if (tar_archive != nullptr) drop_tar_archive(false);
    delete fs;
    fs = nullptr;
    raw_fs = nullptr;
    if (prefetch_executor != nullptr) {
        LOG_INFO("destruct dataset global resources");
        // The pool's workers and the buffer pool were made on the prefetch executor's thread.
        run_on_executor(prefetch_executor, [&] {
            if (prefetch_allocator != nullptr) prefetch_allocator->stop();
            delete prefetch_pool;
            prefetch_pool = nullptr;
            return 0;
        });
        prefetch_allocator = nullptr;  // it deletes itself once every block is back
        delete prefetch_executor;
        prefetch_executor = nullptr;
    }
    delete provider;
    provider = nullptr;
    delete ring_cache;
    ring_cache = nullptr;
    LOG_INFO("destruct dataset done, pid: ", getpid());
}

int DataSet::reset() {
    occupancy.after_fork();
    if (prefetch_executor != nullptr) {
        LOG_INFO("reset dataset global resources");
        // Their threads do not exist in the child: stopping or deleting them would wait for ever.
        prefetch_executor = nullptr;
        prefetch_allocator = nullptr;
        prefetch_pool = nullptr;
    }
    if (tar_archive != nullptr) drop_tar_archive(true);
    if (provider != nullptr) provider->reset();
    return 0;
}

void DataSet::drop_tar_archive(bool log) {
    auto drop = [&] {
        if (log) LOG_INFO("reset tar archive");
        delete tar_archive;
        tar_archive = nullptr;
        tar_archive_name.clear();
        return 0;
    };
    // The archive reads through the executor's thread; it is deleted there.
    if (fs != nullptr) {
        run_on_executor(fs->executor(), drop);
    } else {
        drop();
    }
}

int DataSet::init_global_resources() {
    if (!usable(this)) LOG_ERROR_RETURN(EINVAL, -1, "dataset has no file system");
    if (prefetch_executor != nullptr) return 0;

    DataSetConfig sec;
    GetSubConfig(sec, config, DATASET_SECTION);
    const int pcon = sec.prefetch_concurrency();
    const int workers = sec.prefetch_worker();
    const uint64_t buffer_size = sec.prefetch_bytes();
    const bool batch_get = sec.enable_batch_get();
    const uint64_t unit = prefetch_unit;
    const int32_t count = std::max(int32_t(pcon), int32_t(buffer_size / unit));

    auto* executor = new zelkor::Executor(uint64_t(event_engine), zelkor::INIT_IO_NONE, RUNTIME_OPTIONS, EXECUTOR_IDLE);
    zelkor::WorkPool* pool = nullptr;
    IAllocator* allocator = nullptr;
    int r = run_on_executor(executor, [&] {
        pool = new zelkor::WorkPool(size_t(workers), uint64_t(event_engine), zelkor::INIT_IO_NONE, 0);
        if (int e = pool->start_error()) {
            // Tasks queued for nobody would hang the first prefetching iterator for ever.
            delete pool;
            pool = nullptr;
            LOG_ERROR_RETURN(e, -1, "no prefetch worker could start ", NAMED{"event_engine", uint64_t(event_engine)},
                             ' ', ERRNO(e));
        }
        allocator = new_mem_allocator(unit, count);
        if (allocator == nullptr) {
            zelkor::ErrnoSaver keep;
            delete pool;
            pool = nullptr;
            return -1;
        }
        return 0;
    });
    if (r != 0) {
        zelkor::ErrnoSaver keep;
        LOG_ERROR("failed to init global prefetch resources ", ERRNO());
        delete executor;
        return -1;
    }
    prefetch_executor = executor;
    prefetch_pool = pool;
    prefetch_allocator = allocator;
    LOG_INFO("init global prefetch resources ", NAMED{"workers", uint64_t(workers)}, NAMED{"pcon", uint64_t(pcon)},
             NAMED{"buffer_size", buffer_size}, NAMED{"buffer_cnt", uint64_t(count)}, NAMED{"buffer_unit", unit},
             NAMED{"enable_batch_get", batch_get});
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Objects

IDataObject* DataSet::open_ro(std::string_view bucket, std::string_view key, uint64_t size, int32_t type,
                              std::string_view label) {
    LOG_DEBUG("open_ro ", "[bucket=", LOGGED_PATH(bucket), "][key=", LOGGED_PATH(key), "]", NAMED{"size", size},
              "[type=", type, "][label=", LOGGED_PATH(label), "]");
    std::string path;
    if (!usable(this)) {
        LOG_ERROR("dataset has no file system ", ERRNO(EINVAL));
        return new_error_dataobject(display_path(bucket, key), EINVAL, "dataset has no file system");
    }
    if (!object_path(bucket, key, &path)) {
        LOG_ERROR("invalid object name: NUL byte in bucket or key ", ERRNO(EINVAL));
        return new_error_dataobject(display_path(bucket, key), EINVAL, "invalid object name: NUL byte in bucket or key");
    }
    if (const char* fault = bucket_fault(*this, bucket)) {
        LOG_ERROR(fault, ' ', ERRNO(EINVAL));
        return new_error_dataobject(path, EINVAL, fault);
    }
    if (names_no_object(raw_fs, key, path)) {
        LOG_ERROR(NO_OBJECT_KEY, ' ', ERRNO(EINVAL));
        return new_error_dataobject(path, EINVAL, NO_OBJECT_KEY);
    }
    // A size is kept in the object's signed field, where 2^63 and above would land negative:
    // the object would stand for a failure it never had, with minus that number as its errno.
    if (type != OPEN_TAR && size > uint64_t(INT64_MAX)) {
        const std::string why = "invalid object size " + std::to_string(size) + ": no object is that large";
        LOG_ERROR(why, " [key=", LOGGED_PATH(path), "] ", ERRNO(EINVAL));
        return new_error_dataobject(path, EINVAL, why);
    }

    switch (type) {
        case OPEN_MMAP: {
            CheckpointConfig sec;
            GetSubConfig(sec, config, CHECKPOINT_SECTION);
            const uint64_t io_size = sec.prefetch_io_size_bytes();
            const int pcon = sec.prefetch_concurrency();
            const int workers = sec.prefetch_worker();
            // Its threads read through raw_fs, as the write object's do: the dataset's event engine.
            return new_mmap_dataobject(path, int64_t(size), label, raw_fs, io_size, pcon, workers,
                                       uint64_t(event_engine));
        }
        case OPEN_MEMORY: {
            IDataObject* obj = new_memory_dataobject(path, int64_t(size), label, nullptr, fs);
            if (obj != nullptr) return obj;
            // A non-zero size without a buffer: callers always get an object to inspect.
            int err = errno;
            return new_error_dataobject(path, err, "invalid param for new_memory_dataobject");
        }
        case OPEN_TAR:
            return open_tar_member(*this, bucket, key, size, label);
        default:
            return new_basic_dataobject(path, int64_t(size), label, fs);
    }
}

IDataObject* DataSet::open_wo(std::string_view bucket, std::string_view key) {
    LOG_DEBUG("open_wo", "[bucket=", LOGGED_PATH(bucket), "][key=", LOGGED_PATH(key), "]");
    std::string path;
    if (!usable(this)) LOG_ERROR_RETURN(EINVAL, nullptr, "dataset has no file system");
    if (!object_path(bucket, key, &path)) LOG_ERROR_RETURN(EINVAL, nullptr, "invalid object name: NUL byte in bucket or key");
    if (const char* fault = bucket_fault(*this, bucket)) LOG_ERROR_RETURN(EINVAL, nullptr, fault);
    if (names_no_object(raw_fs, key, path)) LOG_ERROR_RETURN(EINVAL, nullptr, NO_OBJECT_KEY);

    CheckpointConfig sec;
    GetSubConfig(sec, config, CHECKPOINT_SECTION);
    const uint64_t write_io_size = sec.write_io_size_bytes();
    const uint64_t upload_io_size = sec.upload_io_size_bytes();
    uint64_t buffer_size = sec.upload_buffer_size_bytes();
    const int concurrency = sec.upload_concurrency();
    if (write_io_size + upload_io_size > buffer_size + 1) {
        // A ring that cannot hold a write piece beside an upload piece lets the writer and the
        // uploaders wait for each other: the write object would then shrink its write pieces to
        // what fits, down to a byte at a time (a buffer equal to the upload size), and a
        // checkpoint would take tens of times as long. Room for one piece of each side.
        const uint64_t raised = upload_io_size + write_io_size - 1;
        LOG_WARN("uploadBufferSizeMB cannot hold a piece of writeIoSizeMB beside one of uploadIoSizeMB, the buffer is "
                 "raised ",
                 NAMED{"write_io_size", write_io_size}, NAMED{"upload_io_size", upload_io_size},
                 NAMED{"buffer_size", buffer_size}, NAMED{"raised_to", raised});
        buffer_size = raised;
    }
    LOG_INFO("new zeb writable dataobject ", NAMED{"write_io_size", write_io_size},
             NAMED{"upload_io_size", upload_io_size}, NAMED{"buffer_size", buffer_size},
             NAMED{"upload_concurrency", uint64_t(concurrency)});
    // The write object's threads run the dataset's event engine: an io_uring local file system
    // serves only threads that have one. A local file goes through the page cache, which takes
    // the caller's bytes as they are; with io_uring the files are opened for direct I/O, which
    // wants the aligned pieces of the ring.
    const LocalWrite local_write =
        is_local && io_engine_type != zelkor::fs::ioengine_iouring ? LocalWrite::DIRECT : LocalWrite::STAGED;
    return new_writable_dataobject(path, raw_fs, write_io_size, upload_io_size, uint64_t(concurrency), buffer_size,
                                   uint64_t(event_engine), ring_cache, local_write);
}

IDataObject DataSet::stat(std::string_view bucket, std::string_view key) {
    std::string path;
    int64_t size = -1;
    int err = 0;
    if (!usable(this)) {
        err = EINVAL;
        LOG_ERROR("dataset has no file system ", ERRNO(err));
    } else if (!object_path(bucket, key, &path)) {
        err = EINVAL;
        LOG_ERROR("invalid object name: NUL byte in bucket or key ", ERRNO(err));
    } else if (const char* fault = bucket_fault(*this, bucket)) {
        err = EINVAL;
        LOG_ERROR(fault, ' ', ERRNO(err));
    } else if (names_no_object(raw_fs, key, path)) {
        err = EINVAL;
        LOG_ERROR(NO_OBJECT_KEY, ' ', ERRNO(err));
    } else {
        struct stat st;
        if (fs->stat(path.c_str(), &st) == 0) {
            size = st.st_size;
        } else {
            err = zelkor::get_errno();
            LOG_ERROR("failed to stat: ", LOGGED_PATH(path), ' ', ERRNO(err));
        }
    }
    if (path.empty()) path = display_path(bucket, key);
    // Set once the record is made, so that the caller finds the cause in errno: it tells a
    // missing object from an outage by it.
    struct KeepErrno {
        int err;
        ~KeepErrno() {
            if (err != 0) zelkor::set_errno(err);
        }
    } keep{size < 0 ? err : 0};
    return IDataObject(path, size, std::string_view());
}

int DataSet::rename(std::string_view bucket, std::string_view key, std::string_view new_bucket,
                    std::string_view new_key) {
    std::string src, dst;
    if (!usable(this)) LOG_ERROR_RETURN(EINVAL, -1, "dataset has no file system");
    if (!object_path(bucket, key, &src) || !object_path(new_bucket, new_key, &dst)) {
        LOG_ERROR_RETURN(EINVAL, -1, "invalid object name: NUL byte in bucket or key");
    }
    for (std::string_view b : {bucket, new_bucket}) {
        if (const char* fault = bucket_fault(*this, b)) LOG_ERROR_RETURN(EINVAL, -1, fault);
    }
    if (names_no_object(raw_fs, key, src) || names_no_object(raw_fs, new_key, dst)) {
        LOG_ERROR_RETURN(EINVAL, -1, NO_OBJECT_KEY);
    }
    if (src == dst) LOG_ERROR_RETURN(EINVAL, -1, "src and dst are the same");
    struct stat st;
    if (fs->stat(src.c_str(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) LOG_ERROR_RETURN(EINVAL, -1, "src is not an object");
    return fs->rename(src.c_str(), dst.c_str());
}

int DataSet::remove(std::string_view bucket, std::string_view key) {
    std::string path;
    if (!usable(this)) LOG_ERROR_RETURN(EINVAL, -1, "dataset has no file system");
    if (!object_path(bucket, key, &path)) LOG_ERROR_RETURN(EINVAL, -1, "invalid object name: NUL byte in bucket or key");
    if (const char* fault = bucket_fault(*this, bucket)) LOG_ERROR_RETURN(EINVAL, -1, fault);
    if (names_no_object(raw_fs, key, path)) LOG_ERROR_RETURN(EINVAL, -1, NO_OBJECT_KEY);
    return fs->unlink(path.c_str());
}

// ---------------------------------------------------------------------------------------------
// Listings

namespace {

// A listing refused for its bucket: its failure travels through the stream, as every listing
// failure does (a caller that asked for errors gets it as an object), and nothing is sent.
IDataObjectIterator* refused_listing(const char* fault, bool include_errors) {
    LOG_ERROR(fault, ' ', ERRNO(EINVAL));
    IDataObjectIterator* it = new_failed_listing(EINVAL, fault);
    it->include_errors = include_errors;
    return it;
}

}  // namespace

IDataObjectIterator* DataSet::list(std::string_view bucket, std::string_view prefix) {
    std::string path;
    if (!usable(this)) LOG_ERROR_RETURN(EINVAL, nullptr, "dataset has no file system");
    if (!object_path(bucket, prefix, &path)) LOG_ERROR_RETURN(EINVAL, nullptr, "invalid object name: NUL byte in bucket or prefix");
    if (const char* fault = bucket_fault(*this, bucket)) return refused_listing(fault, false);

    DataSetConfig sec;
    GetSubConfig(sec, config, DATASET_SECTION);
    const bool fast_list = sec.enable_fast_list();
    if (is_local) {
        LOG_INFO("list from local fs iterator");
        return new_localfs_iterator(raw_fs, fs, path);
    }
    auto* list_fs = dynamic_cast<FileSystem::ZEBListFs*>(raw_fs);
    if (list_fs == nullptr) LOG_ERROR_RETURN(EINVAL, nullptr, "the dataset's file system cannot list objects");
    if (fast_list) {
        DataSetConfig::FastList p = sec.fast_list_params();
        LOG_INFO("list from zeb iterator, enable fast list ", "[lcon=", p.concurrency, "][lworker=", p.worker, "]");
        return new_zeb_iterator(list_fs, fs, std::string(bucket), std::string(prefix), true, p.concurrency, p.worker);
    }
    LOG_INFO("list from zeb iterator");
    return new_zeb_iterator(list_fs, fs, std::string(bucket), std::string(prefix), false, 16, 1);
}

IDataObjectIterator* DataSet::list_from_uris(void* iterable, UriListConverter converter, bool prefetch,
                                             bool include_errors) {
    if (!usable(this)) LOG_ERROR_RETURN(EINVAL, nullptr, "dataset has no file system");
    int concurrency = 1;
    bool batch_get = false;
    int batch_size = 4;
    if (!prefetch) {
        LOG_INFO("list from python iterator");
    } else {
        LOG_INFO("list from python iterator with prefetch");
        DataSetConfig sec;
        GetSubConfig(sec, config, DATASET_SECTION);
        concurrency = sec.prefetch_concurrency();
        batch_get = sec.enable_batch_get();
        batch_size = sec.batch_get_size();
        if (prefetch_executor == nullptr && init_global_resources() != 0) return nullptr;
    }
    LOG_INFO("list_from_uris ", NAMED{"prefetch", prefetch}, NAMED{"pcon", uint64_t(concurrency)},
             NAMED{"enable_batch_get", batch_get}, NAMED{"batch_size", uint64_t(batch_size)});
    return new_py_iterator(fs, iterable, converter, prefetch, include_errors, prefetch_executor, prefetch_allocator,
                           prefetch_pool, concurrency, batch_get, batch_size);
}

IDataObjectIterator* DataSet::list_from_uris_with_preload(void* iterable, UriListConverter converter,
                                                          bool include_errors) {
    if (!usable(this)) LOG_ERROR_RETURN(EINVAL, nullptr, "dataset has no file system");
    DataSetConfig sec;
    GetSubConfig(sec, config, DATASET_SECTION);
    const uint64_t buffer_size = sec.prefetch_bytes();
    const int pcon = sec.prefetch_concurrency();
    const int workers = sec.prefetch_worker();
    const bool batch_get = sec.enable_batch_get();
    const int batch_size = sec.batch_get_size();
    LOG_INFO("list from python iterator with preload ", "[id=", id, "]", NAMED{"buffer_size", buffer_size},
             NAMED{"pcon", uint64_t(pcon)}, NAMED{"pworker", uint64_t(workers)}, NAMED{"enable_batch_get", batch_get},
             NAMED{"batch_size", uint64_t(batch_size)});
    return new_mp_iterator(uuid, fs, iterable, converter, id, total, include_errors, buffer_size, pcon, workers,
                           io_engine_type, batch_get, batch_size);
}

IDataObjectIterator* DataSet::list_with_preload(std::string_view bucket, std::string_view prefix,
                                                bool include_errors) {
    std::string path;
    if (!usable(this)) LOG_ERROR_RETURN(EINVAL, nullptr, "dataset has no file system");
    if (!object_path(bucket, prefix, &path)) LOG_ERROR_RETURN(EINVAL, nullptr, "invalid object name: NUL byte in bucket or prefix");
    if (const char* fault = bucket_fault(*this, bucket)) return refused_listing(fault, include_errors);
    DataSetConfig sec;
    GetSubConfig(sec, config, DATASET_SECTION);
    const uint64_t buffer_size = sec.prefetch_bytes();
    const int pcon = sec.prefetch_concurrency();
    const int workers = sec.prefetch_worker();
    const bool fast_list = sec.enable_fast_list();
    const bool batch_get = sec.enable_batch_get();
    const int batch_size = sec.batch_get_size();
    LOG_INFO("list from mp iterator with preload ", "[id=", id, "]", NAMED{"buffer_size", buffer_size},
             NAMED{"pcon", uint64_t(pcon)}, NAMED{"pworker", uint64_t(workers)}, NAMED{"enable_batch_get", batch_get},
             NAMED{"batch_size", uint64_t(batch_size)});

    bool fast = false;
    int list_concurrency = 1;
    int list_worker = 1;
    bool local = is_local;
    if (fast_list && !is_local) {
        DataSetConfig::FastList p = sec.fast_list_params();
        LOG_INFO("enable fast list ", "[lcon=", p.concurrency, "][lworker=", p.worker, "]");
        fast = true;
        list_concurrency = p.concurrency;
        list_worker = p.worker;
        local = false;
    }
    return new_mp_iterator(uuid, fs, std::string(bucket), id, std::string(prefix), total, include_errors, buffer_size,
                           pcon, workers, local, io_engine_type, fast, list_concurrency, list_worker, batch_get,
                           batch_size);
}

// ---------------------------------------------------------------------------------------------
// Helpers

void check_fast_list_param(int* list_concurrency, int* list_worker) {
    // The configuration's own rule, applied to the caller's values.
    DataSetConfig sec;
    sec.SetObject();
    sec.AddMember("listConcurrency", *list_concurrency, sec.GetAllocator());
    sec.AddMember("listWorker", *list_worker, sec.GetAllocator());
    DataSetConfig::FastList p = sec.fast_list_params();
    *list_concurrency = p.concurrency;
    *list_worker = p.worker;
}

std::pair<std::string, std::string> split_bucket_key(const std::string& uri) {
    (void)uri.substr(6);  // throws std::out_of_range below 6 characters
    std::string_view bucket, key;
    if (!FileSystem::split_object_path(uri, &bucket, &key)) return {};
    // The key runs from the "/" that ends the bucket; the bucket and key arguments it goes to
    // put that "/" back.
    if (!key.empty()) key.remove_prefix(1);
    return {std::string(bucket), std::string(key)};
}
