// The multi-process iterator: the client side of a shared listing.

#include "connector/iterators/mp_iterator.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/common/completion_waiter.h"
#include "connector/common/exec_fs.h"
#include "connector/common/owner_process.h"
#include "connector/iterators/iterator.h"
#include "connector/iterators/listing_iterator.h"
#include "connector/iterators/mp_records.h"
#include "connector/iterators/mp_server.h"
#include "connector/iterators/object_helpers.h"
#include "connector/objects/allocator.h"
#include "connector/objects/connector.h"
#include "connector/objects/object_basic.h"
#include "connector/objects/object_mem.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/common/current.h"
#include "runtime/common/iovector.h"
#include "runtime/common/ylog.h"
#include "runtime/io/executor.h"
#include "runtime/io/work-pool.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/basic_socket.h"
#include "runtime/net/socket.h"
#include "runtime/rpc/rpc.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"

using FileSystem::BatchReadRequest;
using zelkor::NAMED;

namespace {

constexpr uint64_t CONNECT_RETRY_US = 10000;
constexpr int CALL_RETRIES = 3;
constexpr uint64_t STUB_EXPIRATION_US = 30000000;
constexpr uint64_t STUB_TIMEOUT_US = 30000000;
// The labels of the ESHUTDOWN failure that ends the stream of a process whose service went (it
// had reached it before) or was never there to reach.
constexpr const char* SERVICE_GONE_TEXT =
    "the list service of process 0 closed before this process was told the end of the listing";
constexpr const char* NO_SERVICE_TEXT =
    "no list service was found: process 0 of the listing did not serve it within about 2 s of this "
    "process's first request, or had already finished it";

std::atomic<int> connect_attempts{MP_CONNECT_ATTEMPTS};

// The stub pool's cache key: the pool connects to the uuid's socket whatever the endpoint.
zelkor::net::EndPoint stub_key() { return zelkor::net::EndPoint(zelkor::net::IPAddr("::ffff:127.0.0.1"), 8888); }

// Whether a process listens on the socket at `path`, asked without a word in the log. The serving
// process binds (the file appears) before it listens, and a connect in between is refused: a
// waiting process that took the file for the service logged a failed connect. A connection made
// here is closed unused, which the service takes as a client that left without asking.
bool listening_at(const std::string& path) {
    sockaddr_un un;
    if (zelkor::net::fill_uds_path(&un, path.data(), path.size()) < 0) return true;  // the real connect reports it
    int e = zelkor::net::uds_connect_probe(un);
    return e != ECONNREFUSED && e != ENOENT;
}

// The service must run as this user or root, as the service demands of its clients: a socket
// file planted by somebody else would otherwise be handed our requests and feed us keys.
int check_server(zelkor::net::ISocketStream* stream) {
    struct ucred cred = {};
    socklen_t len = sizeof(cred);
    if (!stream || stream->getsockopt(SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        LOG_ERROR_RETURN(EACCES, -1, "cannot read the list service's credentials");
    }
    if (cred.uid != geteuid() && cred.uid != 0) {
        LOG_ERROR_RETURN(EACCES, -1, "refused list service with uid ", cred.uid, " (pid ", cred.pid, ")");
    }
    return 0;
}

// The errno of a failed record, whose size is minus its failure's errno, as the failed object
// reports it (IDataObject::failure_errno): never 0, which would make the error object a healthy
// empty one (a caller's size of 2^63 lands as minus 2^63, whose low 32 bits are 0), and taken
// without negating the size, which overflows for minus 2^63.
int record_errno(int64_t size) {
    const int32_t e = int32_t(uint32_t(0 - uint64_t(size)));
    return e > 0 && e < 4096 ? e : EIO;
}

struct Settings {
    std::string uuid;
    zelkor::fs::IFileSystem* fs = nullptr;
    std::string bucket, prefix;
    int32_t id = 0, total = 1;
    bool include_errors = false;
    uint64_t prefetch_bytes = 0;
    int32_t concurrency = 1, prefetch_workers = 1;
    bool is_local = false;
    int32_t io_engine = 0;
    bool fast_list = false;
    int32_t list_concurrency = 1, list_worker = 1;
    bool enable_batch_get = false;
    int32_t batch_get_size = 1;
    bool from_iterable = false;
    void* iterable = nullptr;
    UriListConverter converter = nullptr;
};

class alignas(64) MPIterator final : public IDataObjectIterator {
public:
    explicit MPIterator(Settings s)
        : s_(std::move(s)), slots_(uint64_t(std::max(s_.concurrency, 0))), batch_bucket_(s_.bucket) {
        include_errors = s_.include_errors;
        const uint64_t unit = prefetch_unit;
        const int64_t blocks = std::max<int64_t>(s_.concurrency, int64_t(s_.prefetch_bytes / std::max<uint64_t>(unit, 1)));
        pool_ = new_mem_allocator(unit, int32_t(std::min<int64_t>(blocks, INT32_MAX)));
    }
    ~MPIterator() override;

    int init() override;
    IDataObject* next() override;
    void push(IDataObject* obj) override;

private:
    struct SingleRead {
        MPIterator* self;
        std::string key, label;
        int64_t size;
        IBuffer* buf;
    };
    struct Batch {
        MPIterator* self;
        std::vector<BatchReadRequest> requests;
        int32_t used = 0;
        std::string bucket;
    };

    int start_client();  // on executor_
    static void* fetch_entry(void* p);
    void fetch_loop();
    // >0: records scheduled; 0: the stream ended (marker pushed); -1: failed, errno set.
    int get_next_batch();
    // The reply payload into `out`; -1 with errno when no reply could be had.
    int call_rpc(std::string* out);
    // Gives stub_ back and closes its connection. executor_'s thread.
    void drop_stub();
    bool take_slot();
    void wait_reads();
    // The consumer's give-up test while the queue is empty: the fetch loop waits for a block and
    // every block is with the caller or in the batch being filled, so nothing is in flight and
    // only the caller can free one.
    bool starved();
    void schedule_single(std::string key, std::string label, int64_t size, IBuffer* buf);
    static void single_read_task(void* p);
    static void batch_task(void* p);
    void discard_batch(Batch* b);

    const Settings s_;                           // immutable after construction
    zelkor::fs::IFileSystem* read_fs_ = nullptr;  // set by init
    FileSystem::ZEBListFs* list_fs_ = nullptr;   // set by init, with batch get only
    bool enable_batch_get_ = false;              // set by init
    std::string path_;                           // the socket; set by init
    IAllocator* pool_ = nullptr;                 // deleted by itself once stopped and every block is back
    zelkor::Executor* executor_ = nullptr;
    zelkor::WorkPool* work_pool_ = nullptr;      // made and deleted on executor_
    zelkor::rpc::StubPool* stub_pool_ = nullptr;  // made and deleted on executor_
    // The connection to the service, held (one reference of stub_pool_) from the first call until
    // a call fails, the stream ends or the iterator goes: the service takes a closed connection
    // for a client that will not ask again, so an idle one must not expire. executor_'s thread.
    zelkor::rpc::Stub* stub_ = nullptr;
    zelkor::thread* fetcher_ = nullptr;          // executor_'s coroutine
    MPIteratorServer* server_ = nullptr;         // process 0 only
    ItemRing queue_;
    zelkor::semaphore slots_;                    // one unit per read task in flight
    std::atomic<bool> stopping_{false};
    // The fetch loop is in pool_->alloc, holding batch_held_ blocks in a batch not yet issued.
    // Sequentially consistent, read by the consumer's starved().
    std::atomic<bool> alloc_waiting_{false};
    std::atomic<int32_t> batch_held_{0};
    bool connected_ = false;                     // executor_'s thread
    int list_err_ = 0;                           // a listing failure received; executor_'s thread
    // The label of the ESHUTDOWN failure when the service went or was never found, else null.
    // executor_'s thread.
    const char* service_failure_ = nullptr;
    // The bucket of every batch get: the listing's, or else the first record's. executor_'s thread.
    std::string batch_bucket_;
    bool ended_ = false;                         // consumer's
    uint64_t list_count_ = 0;                    // consumer's
    std::atomic<uint64_t> rpc_count_{0};
    const OwnerProcess owner_;                   // whose threads fetch, read and serve
};

int MPIterator::init() {
    if (s_.total < 1 || s_.id < 0 || s_.id >= s_.total || s_.concurrency < 1 || s_.prefetch_workers < 1 ||
        s_.batch_get_size < 1 || !s_.fs) {
        LOG_ERROR_RETURN(EINVAL, -1, "invalid mp iterator settings ", NAMED{"id", uint64_t(s_.id)},
                         NAMED{"total", uint64_t(s_.total)}, NAMED{"pcon", uint64_t(s_.concurrency)},
                         NAMED{"prefetch_workers", uint64_t(s_.prefetch_workers)},
                         NAMED{"batch_get_size", uint64_t(s_.batch_get_size)});
    }
    if (mp_socket_path(s_.uuid, &path_) != 0) return -1;
    const uint64_t ev_engine = s_.io_engine == 3 ? zelkor::INIT_EVENT_IOURING : zelkor::INIT_EVENT_EPOLL;
    executor_ = new zelkor::Executor(ev_engine, zelkor::INIT_IO_NONE, zelkor::ZelkorOptions{32, 0, 1000, false, false},
                                     {-1, 1024});
    auto* fwd = dynamic_cast<IExecForwardFS*>(s_.fs);
    read_fs_ = fwd ? fwd->forwarded_fs() : s_.fs;
    const int64_t blocks = pool_->total();
    enable_batch_get_ = s_.enable_batch_get;
    if (enable_batch_get_) {
        list_fs_ = dynamic_cast<FileSystem::ZEBListFs*>(read_fs_);
        if (!list_fs_) {
            LOG_WARN("MPIterator enable batch get but source fs is not ZEBListFs, disable batch get");
            enable_batch_get_ = false;
        } else if (blocks < s_.batch_get_size) {
            LOG_WARN("MPIterator enable batch get but BufferCount(", blocks, ") is less than BatchGetSize(",
                     s_.batch_get_size, "), disable batch get");
            enable_batch_get_ = false;
            list_fs_ = nullptr;
        }
    }
    const int64_t actual = enable_batch_get_ ? std::min<int64_t>(blocks / s_.batch_get_size, s_.concurrency)
                                             : s_.concurrency;
    LOG_INFO("init mp iterator from ", s_.from_iterable ? "python iter" : "prefix", " ", "[bucket=", s_.bucket,
             "][prefix=", s_.prefix, "]", NAMED{"id", uint64_t(s_.id)}, NAMED{"total", uint64_t(s_.total)},
             NAMED{"include_errors", uint64_t(include_errors)}, NAMED{"pcon", uint64_t(s_.concurrency)},
             NAMED{"prefetch_workers", uint64_t(s_.prefetch_workers)}, NAMED{"block_cnt", uint64_t(blocks)},
             NAMED{"enable_batch_get", uint64_t(enable_batch_get_)}, NAMED{"actual_pcon", uint64_t(actual)},
             NAMED{"io_engine", uint64_t(s_.io_engine)}, NAMED{"ev_engine", ev_engine},
             NAMED{"getpid()", uint64_t(getpid())});

    if (s_.id == 0) {
        // The source's factory starts it at once; a request that comes in before the service
        // exists finds no socket yet and is retried by its client.
        IDataObjectIterator* source = nullptr;
        if (s_.from_iterable) {
            source = new_py_iterator(nullptr, s_.iterable, s_.converter, false, false, nullptr, nullptr, nullptr, 0,
                                     false, 0);
        } else if (s_.is_local) {
            source = new_localfs_iterator(read_fs_, nullptr, "/" + s_.bucket + "/" + s_.prefix);
        } else {
            auto* zfs = dynamic_cast<FileSystem::ZEBListFs*>(read_fs_);
            if (!zfs) LOG_ERROR_RETURN(EINVAL, -1, "the dataset's file system cannot list a bucket");
            source = new_zeb_iterator(zfs, nullptr, s_.bucket, s_.prefix, s_.fast_list, s_.list_concurrency,
                                      s_.list_worker);
        }
        if (!source) return -1;
        server_ = new_mp_iterator_server(s_.total, s_.uuid, source);
        if (!server_) return -1;
    }
    run_on_executor(executor_, [this] { return start_client(); });
    return 0;
}

int MPIterator::start_client() {
    const uint64_t ev_engine = s_.io_engine == 3 ? zelkor::INIT_EVENT_IOURING : zelkor::INIT_EVENT_EPOLL;
    // Reads run in a pool of `concurrency` coroutines per worker (no more run at once): a fresh
    // coroutine per read maps and unmaps an 8 MiB stack each time, which cost several times the
    // read of a small object.
    work_pool_ = new zelkor::WorkPool(size_t(s_.prefetch_workers), ev_engine, zelkor::INIT_IO_NONE, s_.concurrency);
    if (int e = work_pool_->start_error()) {
        // Reads queued for nobody would leave next() waiting for ever.
        LOG_ERROR("no prefetch worker could start ", NAMED{"io_engine", uint64_t(s_.io_engine)}, ' ', zelkor::ERRNO(e));
        queue_.push(new_list_failure_dataobject(e));
        return -1;
    }
    stub_pool_ = zelkor::rpc::new_uds_stub_pool(path_.c_str(), STUB_EXPIRATION_US, STUB_TIMEOUT_US);
    fetcher_ = zelkor::thread_create(&MPIterator::fetch_entry, this, 8ull << 20);
    if (!fetcher_) {
        // No fetcher: the stream still ends, as a failure, so next() never waits for nothing.
        int e = zelkor::get_errno();
        LOG_ERROR("failed to start the fetch coroutine ", zelkor::ERRNO(e));
        queue_.push(new_list_failure_dataobject(e));
        return -1;
    }
    zelkor::thread_enable_join(fetcher_);
    return 0;
}

void* MPIterator::fetch_entry(void* p) {
    static_cast<MPIterator*>(p)->fetch_loop();
    return nullptr;
}

void MPIterator::fetch_loop() {
    while (!stopping_.load()) {
        int r = get_next_batch();
        if (r == 0) break;
        // A call the destructor broke off is no listing failure: the stream ends as stopped.
        if (r < 0 && stopping_.load()) break;
        if (r < 0) {
            int e = zelkor::get_errno();
            if (e == 0) e = EIO;
            // Reads in flight land first: the failure is the stream's last word, and an early end
            // marker would pass a cut listing off as a whole one.
            wait_reads();
            queue_.push(service_failure_ ? new_basic_dataobject({}, -int64_t(ESHUTDOWN), service_failure_, nullptr)
                                         : new_list_failure_dataobject(e));
            LOG_ERROR("iterator list exit for unexpected ", zelkor::ERRNO(e));
            drop_stub();
            return;
        }
    }
    // Nothing more to ask: the connection goes now rather than with the iterator.
    drop_stub();
    wait_reads();
    if (stopping_.load()) queue_.push(new_end_marker_dataobject());
    LOG_INFO("iterator list finished");
}

bool MPIterator::take_slot() {
    for (;;) {
        if (slots_.wait(1) == 0) return true;
        int e = zelkor::get_errno();
        if (e == ESHUTDOWN || e == ETIMEDOUT) return false;
    }
}

void MPIterator::wait_reads() {
    // Every read task touches the iterator until it gives its unit back.
    while (slots_.wait(uint64_t(s_.concurrency)) != 0) {
    }
    slots_.signal(uint64_t(s_.concurrency));
}

int MPIterator::call_rpc(std::string* out) {
    const zelkor::net::EndPoint key = stub_key();
    const int max_attempts = connect_attempts.load();
    int attempts = 0, retries = 0;
    std::string req = encode_next_batch_request(s_.id, s_.batch_get_size);
    for (;;) {
        // No call starts once the destructor has begun: it breaks off only the call in flight.
        if (stopping_.load()) {
            zelkor::set_errno(ECANCELED);
            return -1;
        }
        if (!stub_) {
            // Until the serving process listens on its socket there is nothing to connect to:
            // wait quietly instead of logging a failed connect every retry.
            if (!connected_ && attempts < max_attempts && !listening_at(path_)) {
                attempts++;
                zelkor::thread_usleep_for(CONNECT_RETRY_US);
                continue;
            }
            zelkor::rpc::Stub* stub = stub_pool_->get_stub(key, false);
            if (!stub) {
                int e = zelkor::get_errno();
                if (!stopping_.load() && !connected_ && attempts < max_attempts &&
                    (e == ECONNREFUSED || e == ENOENT)) {
                    attempts++;
                    zelkor::thread_usleep_for(CONNECT_RETRY_US);
                    continue;
                }
                if (e == ECONNREFUSED || e == ENOENT) {
                    // No service at the socket. One this process was talking to has closed it
                    // (process 0's iterator went, or its process ended) before telling it the
                    // end: the listing may have been complete, or cut short, and nothing here can
                    // tell. One it never reached did not come within the wait, or had already
                    // served its listing and gone. ENOENT, the missing socket file, would read as
                    // a missing object.
                    service_failure_ = connected_ ? SERVICE_GONE_TEXT : NO_SERVICE_TEXT;
                    LOG_ERROR_RETURN(ESHUTDOWN, -1, "failed to get stub: ", service_failure_, " ", zelkor::ERRNO(e));
                }
                LOG_ERROR_RETURN(e, -1, "failed to get stub ", zelkor::ERRNO(e));
            }
            if (check_server(stub->get_stream()) != 0) {
                stub_pool_->put_stub(key, true);
                zelkor::set_errno(EACCES);
                return -1;
            }
            stub_ = stub;
            connected_ = true;
            // The connect may have parked this coroutine while the destructor began: it shuts
            // down only a connection it can see, so this one must not carry a call.
            if (stopping_.load()) {
                drop_stub();
                zelkor::set_errno(ECANCELED);
                return -1;
            }
        }
        zelkor::iovector_fixed<2, 1> request;
        request.iovs()[request.end++] = {req.data(), req.size()};
        std::unique_ptr<zelkor::iovector> response(zelkor::new_iovector(16, 0, zelkor::IOAllocator::standard()));
        int64_t n = response ? stub_->do_call(MP_NEXT_BATCH_FUNCTION, &request, response.get(), zelkor::DEADLINE_NEVER)
                             : -1;
        if (n >= 0) {
            out->resize(size_t(n));
            response->view().memcpy_to(out->data(), uint64_t(n));
            return 0;
        }
        int e = zelkor::get_errno();
        drop_stub();
        if (stopping_.load() || retries >= CALL_RETRIES) {
            LOG_ERROR_RETURN(e, -1, "failed to call rpc ", zelkor::ERRNO(e));
        }
        retries++;
        LOG_ERROR("failed to call rpc, retry ", zelkor::ERRNO(e));
    }
}

void MPIterator::drop_stub() {
    if (!stub_) return;
    stub_ = nullptr;
    stub_pool_->put_stub(stub_key(), true);
}

int MPIterator::get_next_batch() {
    std::string payload;
    if (call_rpc(&payload) != 0) return -1;
    std::vector<BatchObjectRecord> records;
    int32_t count = decode_next_batch_response(payload.data(), payload.size(), &records);
    if (count < 0) return -1;
    rpc_count_ += uint64_t(count);
    LOG_DEBUG("call ", NAMED{"id", uint64_t(s_.id)}, NAMED{"resp->count", uint64_t(count)},
              NAMED{"rpc_count", rpc_count_.load()});
    if (count == 0) {
        wait_reads();
        queue_.push(list_err_ ? static_cast<IDataObject*>(new_list_failure_dataobject(list_err_))
                              : new_end_marker_dataobject());
        return 0;
    }
    Batch* batch = nullptr;
    std::string& bucket = batch_bucket_;
    if (enable_batch_get_) {
        batch = new Batch{this, {}, 0, {}};
        batch->requests.resize(size_t(count));
    }
    bool stopped = false;
    for (BatchObjectRecord& rec : records) {
        if (rec.size < 0) {
            if (rec.key.empty()) {
                // The listing failed: the failure ends this stream once the reads land.
                list_err_ = record_errno(rec.size);
            } else {
                queue_.push(new_error_dataobject(rec.key, record_errno(rec.size), rec.label));
            }
            continue;
        }
        // Nothing may suspend the fetcher between this test and alloc: see the destructor.
        if (stopping_.load()) {
            stopped = true;
            break;
        }
        alloc_waiting_.store(true);
        IBuffer* buf = pool_->alloc();
        alloc_waiting_.store(false);
        if (!buf) {
            stopped = true;
            break;
        }
        std::string_view b, k;
        const bool fits = batch && batch_bucket_key(rec.key, &b, &k) && (bucket.empty() || b == bucket) &&
                          FileSystem::batch_can_carry(k);
        if (!fits) {
            // Without batch get, or an object a batch of this bucket cannot carry (another bucket,
            // a key the request cannot hold): read alone, so that no record of the batch is lost.
            if (!take_slot()) {
                give_back_block(buf);
                stopped = true;
                break;
            }
            schedule_single(std::move(rec.key), std::move(rec.label), rec.size, buf);
        } else {
            if (bucket.empty()) bucket = std::string(b);
            BatchReadRequest& req = batch->requests[size_t(batch->used)];
            fill_batch_request(&req, k, rec.key, rec.size, rec.label, buf, s_.fs);
            batch->used++;
            batch_held_.store(batch->used);
            LOG_DEBUG("add object request ", NAMED{"i", uint64_t(batch->used)}, "[_bucket=", bucket, "][_key=", req.key,
                      "]", NAMED{"size", uint64_t(rec.size)});
        }
        if (stopping_.load()) {
            stopped = true;
            break;
        }
    }
    if (batch) {
        // Issued or discarded below: either way no longer held back by this loop.
        batch_held_.store(0);
        if (!stopped && batch->used > 0 && take_slot()) {
            batch->requests.resize(size_t(batch->used));
            batch->bucket = bucket;
            // Cannot be refused: start_client keeps only a pool whose workers serve.
            (void)work_pool_->async_call({batch, &MPIterator::batch_task});
        } else {
            discard_batch(batch);
        }
    }
    if (stopped) return 0;
    if (list_err_) {
        wait_reads();
        queue_.push(new_list_failure_dataobject(list_err_));
        return 0;
    }
    return count;
}

void MPIterator::schedule_single(std::string key, std::string label, int64_t size, IBuffer* buf) {
    (void)work_pool_->async_call({new SingleRead{this, std::move(key), std::move(label), size, buf},
                                  &MPIterator::single_read_task});  // as in get_next_batch
}

void MPIterator::single_read_task(void* p) {
    auto* rec = static_cast<SingleRead*>(p);
    MPIterator* self = rec->self;
    self->queue_.push(new_dataobject_wrap(self->read_fs_, self->s_.fs, rec->buf, rec->key, rec->label, rec->size));
    delete rec;
    self->slots_.signal(1);  // last touch of the iterator
}

void MPIterator::batch_task(void* p) {
    auto* b = static_cast<Batch*>(p);
    MPIterator* self = b->self;
    LOG_DEBUG("batch read ", NAMED{"count", uint64_t(b->used)}, "[bucket=", b->bucket, "]");
    batch_read_wrap(self->list_fs_, b->requests.data(), b->used, b->bucket);
    for (int32_t j = 0; j < b->used; j++) {
        auto* obj = dynamic_cast<IDataObject*>(b->requests[size_t(j)].target);
        b->requests[size_t(j)].target = nullptr;
        if (obj) self->queue_.push(obj);
    }
    delete b;
    self->slots_.signal(1);  // last touch of the iterator
}

void MPIterator::discard_batch(Batch* b) {
    for (int32_t i = 0; i < b->used; i++) delete b->requests[size_t(i)].target;  // gives the blocks back
    delete b;
}

IDataObject* MPIterator::next() {
    if (!owner_.here()) return refuse(ESRCH, owner_.refusal("multi-process iterator"));
    if (ended_) return nullptr;
    IDataObject* obj = next_from_ring(queue_, include_errors, &ended_, &list_count_,
                                      zelkor::Delegate<bool>::bind<&MPIterator::starved>(this));
    // Told the end, this process's client never asks again. Its service learns that here rather
    // than from its handler, which may not have marked the answer yet: a next listing of the
    // uuid made right after the end then finds this service ended and takes the socket over.
    if (ended_ && server_) server_->client_gone(s_.id);
    if (obj || ended_) return obj;
    return refuse(ENOBUFS, starved_pool_text(pool_->total(), false));  // a pool of its own
}

bool MPIterator::starved() {
    // Blocks queued in the ring count as the caller's, but not while one is on its way there.
    return alloc_waiting_.load() && queue_.queued_blocks() == 0 &&
           pool_->with_caller() + batch_held_.load() >= pool_->total();
}

void MPIterator::push(IDataObject*) { LOG_ERROR("push not supported for MPIterator"); }

MPIterator::~MPIterator() {
    LOG_INFO("destruct mp iterator ", NAMED{"id", uint64_t(s_.id)}, NAMED{"total", uint64_t(s_.total)},
             NAMED{"getpid()", uint64_t(getpid())});
    if (!owner_.here()) {
        // After fork the executor, the work pool, the pool's waiters and the list service (with
        // the socket file it serves the other processes on) are the parent's: all left alone.
        LOG_INFO("destruct mp iterator made in process ", owner_.pid(), ": left to it");
        return;
    }
    stopping_.store(true);
    // A fetcher pushing failed records (they hold no block) into a full ring waits for a
    // consumer, and the consumer is here: empty the ring before joining it.
    clear_queue(queue_);
    // Waiting allocations return null; the pool frees itself once every block is back, so
    // objects already handed out stay valid. It is stopped on the executor, whose coroutine the
    // fetcher is: there the fetcher is either inside alloc (and woken) or suspended elsewhere, and
    // it tests stopping_ just before each alloc, so it never enters a pool that freed itself.
    bool pool_stopped = false;
    if (executor_) {
        run_on_executor(executor_, [this, &pool_stopped] {
            if (pool_) pool_->stop();
            pool_stopped = true;
            // A call waits for the service's answer without a deadline (a listing page may take
            // long), so a service that never answers would hold the join for ever: its stream is
            // shut down, and the call fails at once. The service sees the connection close and
            // no longer waits for this client at its teardown.
            if (stub_) stub_->get_stream()->shutdown(SHUT_RDWR);
            if (fetcher_) zelkor::thread_join(fetcher_);
            drop_stub();
            delete stub_pool_;
            delete work_pool_;
            return 0;
        });
        delete executor_;
    }
    // No executor ran the task, so no fetcher was ever made.
    if (pool_ && !pool_stopped) pool_->stop();
    clear_queue(queue_);
    if (server_) {
        // This process's own client ended with the fetcher joined above: the service's teardown
        // must not wait for it to ask again, which it never will (with one process, not at all).
        server_->client_gone(s_.id);
        delete server_;
    }
    LOG_INFO("destruct mp iterator done ", NAMED{"list_count", list_count_}, NAMED{"rpc_count", rpc_count_.load()});
}

IDataObjectIterator* make(Settings s) {
    // A URI list's converter may throw (a Python error) from inside init: the iterator, with the
    // executor and threads it has made so far, goes as the exception passes.
    std::unique_ptr<MPIterator> it(new MPIterator(std::move(s)));
    if (it->init() != 0) {
        int e = errno;
        it.reset();
        LOG_ERROR("failed to init iterator ", zelkor::ERRNO(e));
        errno = e;
        return nullptr;
    }
    return it.release();
}

}  // namespace

namespace {

// The settings both sources share.
Settings common_settings(const std::string& uuid, zelkor::fs::IFileSystem* fs, int32_t id, int32_t total,
                         bool include_errors, uint64_t prefetch_bytes, int32_t concurrency, int32_t prefetch_workers,
                         int32_t io_engine, bool enable_batch_get, int32_t batch_get_size) {
    Settings s;
    s.uuid = uuid;
    s.fs = fs;
    s.id = id;
    s.total = total;
    s.include_errors = include_errors;
    s.prefetch_bytes = prefetch_bytes;
    s.concurrency = concurrency;
    s.prefetch_workers = prefetch_workers;
    s.io_engine = io_engine;
    s.enable_batch_get = enable_batch_get;
    s.batch_get_size = batch_get_size;
    return s;
}

}  // namespace

IDataObjectIterator* new_mp_iterator(const std::string& uuid, zelkor::fs::IFileSystem* fs, const std::string& bucket,
                                     int32_t id, const std::string& prefix, int32_t total, bool include_errors,
                                     uint64_t prefetch_bytes, int32_t concurrency, int32_t prefetch_workers,
                                     bool is_local, int32_t io_engine, bool fast_list, int32_t list_concurrency,
                                     int32_t list_worker, bool enable_batch_get, int32_t batch_get_size) {
    Settings s = common_settings(uuid, fs, id, total, include_errors, prefetch_bytes, concurrency, prefetch_workers,
                                 io_engine, enable_batch_get, batch_get_size);
    s.bucket = bucket;
    s.prefix = prefix;
    s.is_local = is_local;
    s.fast_list = fast_list;
    s.list_concurrency = list_concurrency;
    s.list_worker = list_worker;
    return make(std::move(s));
}

IDataObjectIterator* new_mp_iterator(const std::string& uuid, zelkor::fs::IFileSystem* fs, void* iterable,
                                     UriListConverter converter, int32_t id, int32_t total, bool include_errors,
                                     uint64_t prefetch_bytes, int32_t concurrency, int32_t prefetch_workers,
                                     int32_t io_engine, bool enable_batch_get, int32_t batch_get_size) {
    Settings s = common_settings(uuid, fs, id, total, include_errors, prefetch_bytes, concurrency, prefetch_workers,
                                 io_engine, enable_batch_get, batch_get_size);
    s.from_iterable = true;
    s.iterable = iterable;
    s.converter = converter;
    return make(std::move(s));
}

void set_mp_connect_attempts_for_testing(int attempts) {
    connect_attempts.store(attempts > 0 ? attempts : MP_CONNECT_ATTEMPTS);
}
