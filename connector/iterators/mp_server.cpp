// The list service of a multi-process listing.

#include "connector/iterators/mp_server.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "connector/common/completion_waiter.h"
#include "connector/iterators/iterator.h"
#include "connector/iterators/mp_records.h"
#include "connector/objects/object_basic.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/data-object.h"
#include "runtime/io/executor.h"
#include "runtime/net/socket.h"
#include "runtime/rpc/rpc.h"
#include "runtime/thread/thread.h"

using zelkor::NAMED;

namespace {

std::atomic<uint64_t> idle_client_wait_ms{MP_IDLE_CLIENT_WAIT_MS};
std::atomic<void (*)()> before_end_mark{nullptr};

// The failure of the whole listing, as the source reports it and a reply carries it: no key.
bool is_listing_failure(const IDataObject* o) { return o->size < 0 && o->key.empty(); }

// The services this process started, by socket path, until their teardown begins. Guarded by
// live_lock, which nests nothing but the wait for a service's stop task on its own executor.
// Each entry names its process: after fork a child finds its parent's services here, whose
// threads are not its own, and leaves them alone.
struct LiveService {
    MPIteratorServer* server;
    pid_t pid;
};
std::mutex live_lock;
std::unordered_map<std::string, LiveService>& live_services() {
    static auto* live = new std::unordered_map<std::string, LiveService>;  // never freed: used at exit
    return *live;
}

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

uint64_t mp_idle_client_wait_ms() { return idle_client_wait_ms.load(); }

void set_mp_idle_client_wait_for_testing(uint64_t ms) {
    idle_client_wait_ms.store(ms ? ms : MP_IDLE_CLIENT_WAIT_MS);
}

void set_mp_before_end_mark_for_testing(void (*hook)()) { before_end_mark.store(hook); }

MPIteratorServer::MPIteratorServer(int32_t total, IDataObjectIterator* source)
    : idle_wait_ms(mp_idle_client_wait_ms()),
      total_(total),
      served_(size_t(std::max(total, 0))),
      ended_(size_t(std::max(total, 0))),
      away_(size_t(std::max(total, 0))),
      last_asked_ns_(size_t(std::max(total, 0))),
      in_service_(size_t(std::max(total, 0))),
      open_connections_(size_t(std::max(total, 0))),
      source_(source) {}

MPIteratorServer* new_mp_iterator_server(int32_t total, const std::string& uuid, IDataObjectIterator* source) {
    if (total < 1) {
        delete source;
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid process count for the list service ", NAMED{"total", uint64_t(total)});
    }
    auto* s = new MPIteratorServer(total, source);
    if (mp_socket_path(uuid, &s->path_) != 0) {
        int e = errno;
        s->unserved_wait_steps = 0;
        delete s;
        errno = e;
        return nullptr;
    }
    s->executor_ = new zelkor::Executor(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE,
                                        zelkor::ZelkorOptions{32, 0, 1000, false, false}, {-1, 1024});
    {
        std::lock_guard<std::mutex> guard(live_lock);
        auto& live = live_services();
        auto old = live.find(s->path_);
        if (old != live.end() && old->second.pid == getpid()) {
            // Nobody can ask the ended listing anything: without this its socket would stay bound
            // until its iterator goes, and a loop that makes the next listing before dropping the
            // last one would get none every other time. Asked on its executor, whose handler marks
            // a client ended only after the end has reached it: a process may already have its end
            // while that thread, preempted, has yet to mark it, and the next listing would fail.
            // There no handler is between its send and its mark.
            MPIteratorServer* old_server = old->second.server;
            const bool stopped = run_on_executor(old_server->executor_, [old_server] {
                if (!old_server->every_client_ended()) return 0;
                old_server->stop();
                return 1;
            }) == 1;
            if (stopped) {
                live.erase(old);
                LOG_INFO("stopped the ended list service on ", s->path_, " for a new listing");
            }
        }
    }
    if (run_on_executor(s->executor_, [s] { return s->start(); }) != 0) {
        int e = errno;
        s->unserved_wait_steps = 0;  // nobody could have been served
        delete s;  // takes live_lock
        errno = e;
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(live_lock);
    live_services()[s->path_] = LiveService{s, getpid()};
    return s;
}

bool MPIteratorServer::every_client_ended() const {
    for (const auto& ended : ended_) {
        if (!ended.load()) return false;
    }
    return true;
}

int MPIteratorServer::start() {
    pthread_setname_np(pthread_self(), "zeb-list-exec");
    LOG_INFO("list exec pid: ", getpid());
    // Without an event engine the accept loop and every request would fail with ENOSYS, which the
    // processes of the listing would see as a service that hangs up on them.
    if (const int e = executor_->engine_error()) {
        LOG_ERROR_RETURN(e, -1, "no event engine for the list service's executor ", zelkor::ERRNO(e));
    }
    socket_server_ = zelkor::net::new_uds_server(true);
    if (!socket_server_) return -1;
    skeleton_ = zelkor::rpc::new_skeleton(128);
    skeleton_->register_function(MP_NEXT_BATCH_FUNCTION, {this, &MPIteratorServer::rpc_handler});
    socket_server_->set_handler({this, &MPIteratorServer::serve});
    if (socket_server_->bind(path_.c_str(), path_.size()) != 0) {
        int e = errno;
        LOG_ERROR_RETURN(e, -1, "failed to bind to path ", path_, " ", zelkor::ERRNO(e));
    }
    // The server makes the file 0600 already; said again here, before anyone can connect, so the
    // service never depends on how another layer creates it.
    if (chmod(path_.c_str(), 0600) != 0) {
        int e = errno;
        LOG_ERROR_RETURN(e, -1, "failed to restrict socket ", path_, " ", zelkor::ERRNO(e));
    }
    if (socket_server_->listen(1024) != 0) {
        int e = errno;
        LOG_ERROR_RETURN(e, -1, "failed to listen to domain socket ", path_, " ", zelkor::ERRNO(e));
    }
    if (socket_server_->start_loop(false) != 0) {
        int e = errno;
        LOG_ERROR_RETURN(e, -1, "failed to start the accept loop on ", path_, " ", zelkor::ERRNO(e));
    }
    LOG_INFO("uds server initialized");
    return 0;
}

void MPIteratorServer::stop() {
    if (socket_server_) socket_server_->stop_loop();
    // Clients keep their connection while they may still ask, so waiting for connections to end
    // on their own could hold teardown indefinitely: every serving call is broken out of its read
    // instead, and a client's next call fails and ends its stream.
    if (skeleton_) skeleton_->stop_serving(true);
    delete skeleton_;
    skeleton_ = nullptr;
    delete socket_server_;  // removes the socket file it bound
    socket_server_ = nullptr;
}

MPIteratorServer::~MPIteratorServer() {
    LOG_INFO("destruct MPIteratorServer");
    {
        // From here on no new service stops this one: its teardown does.
        std::lock_guard<std::mutex> guard(live_lock);
        auto& live = live_services();
        auto self = live.find(path_);
        if (self != live.end() && self->second.server == this) live.erase(self);
    }
    // A process that was served but has not yet been told the end would otherwise find the
    // service gone and take a finished listing for a failed one: it is waited for while it may
    // still ask. One whose iterator is gone closed its connection and will never ask again:
    // waiting for it would only delay every early delete.
    const int64_t start = steady_ns();
    while (may_still_ask(start, steady_ns())) {
        if (zelkor::current_thread()) zelkor::thread_usleep_for(10000);
        else usleep(10000);
    }
    if (executor_) {
        run_on_executor(executor_, [this] {
            stop();
            return 0;
        });
        delete executor_;
    }
    for (IDataObject* o : pending_) delete o;
    delete failure_;
    delete source_;
    LOG_INFO("destruct MPIteratorServer done ", NAMED{"list_success_count", list_success_count_.load()},
             NAMED{"list_failure_count", list_failure_count_.load()}, NAMED{"list_done", uint64_t(done_)});
}

void MPIteratorServer::client_gone(int32_t client_id) {
    if (client_id < 0 || client_id >= total_) return;
    if (!served_[size_t(client_id)].exchange(true)) served_clients_++;
    ended_[size_t(client_id)].store(true);
}

bool MPIteratorServer::may_still_ask(int64_t start_ns, int64_t now_ns) const {
    const int64_t unserved_ns = int64_t(std::max(unserved_wait_steps, 0)) * 10000000;
    const int64_t idle_ns = int64_t(std::min<uint64_t>(idle_wait_ms, uint64_t(INT64_MAX / 1000000))) * 1000000;
    for (size_t c = 0; c < ended_.size(); c++) {
        if (ended_[c].load() || away_[c].load()) continue;
        const int64_t last = last_asked_ns_[c].load();
        if (last == 0) {
            // Never asked: it may be starting late, or never come at all.
            if (now_ns - start_ns < unserved_ns) return true;
        } else if (in_service_[c].load() > 0 || now_ns - std::max(last, start_ns) < idle_ns) {
            // Holds its connection: a slow reader asks again once it has room for a batch; a
            // stopped process, or one that keeps its iterator unread, asks nothing.
            return true;
        }
    }
    return false;
}

void MPIteratorServer::connection_asked(zelkor::net::ISocketStream* stream, int32_t client_id) {
    if (!connection_client_.emplace(stream, client_id).second) return;
    open_connections_[size_t(client_id)]++;
    away_[size_t(client_id)].store(false);
}

void MPIteratorServer::connection_ended(zelkor::net::ISocketStream* stream) {
    // A connection that never asked (a client probing whether the service listens) tells nothing.
    auto it = connection_client_.find(stream);
    if (it == connection_client_.end()) return;
    const size_t c = size_t(it->second);
    connection_client_.erase(it);
    if (--open_connections_[c] == 0) away_[c].store(true);
}

int MPIteratorServer::serve(void* self, zelkor::net::ISocketStream* stream) {
    auto* s = static_cast<MPIteratorServer*>(self);
    LOG_DEBUG("serve client ", "[stream=", zelkor::HEX(stream), "]");
    // Returns once the connection has ended and its handlers are done: nothing more comes over it.
    int r = s->skeleton_->serve(stream);
    int e = zelkor::get_errno();
    s->connection_ended(stream);
    zelkor::set_errno(e);
    return r;
}

int MPIteratorServer::rpc_handler(void* self, zelkor::iovector* req, Sender send, zelkor::net::ISocketStream* stream) {
    // Requests are 8 bytes; anything much longer is no request of ours and is not copied.
    char buf[64];
    const uint64_t len = req->view().sum();
    int r = -1;
    if (len <= sizeof(buf)) {
        req->view().memcpy_to(buf, len);
        r = static_cast<MPIteratorServer*>(self)->serve_request(buf, len, send, stream);
    } else {
        LOG_ERROR("oversized next batch request ", "[len=", len, "]");
        errno = EINVAL;
    }
    // A refused request gets no answer, so its caller must not wait for one: the connection goes.
    if (r < 0 && errno == EINVAL && stream) stream->shutdown(SHUT_RDWR);
    return r;
}

void MPIteratorServer::take_locked(int32_t count, std::vector<IDataObject*>* out) {
    while (int32_t(out->size()) < count && !pending_.empty()) {
        out->push_back(pending_.front());
        pending_.pop_front();
    }
    while (!done_ && int32_t(out->size()) < count) {
        IDataObject* o = source_->next();
        if (!o) {
            done_ = true;
            LOG_INFO("server list done");
            break;
        }
        if (is_listing_failure(o)) {
            // A failed listing ends it for everybody; a failed object is passed on like any other.
            done_ = true;
            failure_ = o;
            LOG_ERROR("server list exit with exception");
            break;
        }
        out->push_back(o);
    }
    // The failure is kept: every process that asks from now on is told it, after what it had
    // been given back, and never the end, which would make it take a cut listing for a whole one.
    if (failure_ && int32_t(out->size()) < count) {
        out->push_back(new_basic_dataobject("", failure_->size, failure_->label, nullptr));
    }
}

int MPIteratorServer::serve_request(const void* payload, size_t len, Sender send, zelkor::net::ISocketStream* stream) {
    int32_t client_id = 0, count = 0;
    if (decode_next_batch_request(payload, len, &client_id, &count) != 0) return -1;
    LOG_DEBUG("list next batch ", NAMED{"req->client_id", uint64_t(client_id)}, NAMED{"req->count", uint64_t(count)});
    if (client_id < 0 || client_id >= total_) {
        LOG_ERROR_RETURN(EINVAL, -1, "refused next batch request of an unknown client ", NAMED{"req->client_id", uint64_t(client_id)},
                         NAMED{"total", uint64_t(total_)});
    }
    if (count < 1) {
        // A count of 0 would be answered as the end of the listing, which it is not.
        LOG_ERROR_RETURN(EINVAL, -1, "refused next batch request ", NAMED{"req->count", uint64_t(count)});
    }
    count = std::min(count, MP_MAX_BATCH_COUNT);
    if (stream) connection_asked(stream, client_id);
    const size_t c = size_t(client_id);
    // While the request waits for the listing (another's request, a slow page) its client counts
    // as asking; not while the answer is being sent, which a stopped client may hold up.
    last_asked_ns_[c].store(steady_ns());
    in_service_[c]++;
    std::vector<IDataObject*> taken;
    while (lock_.lock() != 0) {
    }
    take_locked(count, &taken);
    lock_.unlock();
    last_asked_ns_[c].store(steady_ns());
    in_service_[c]--;

    std::string area;
    for (IDataObject* o : taken) append_batch_record(&area, o->key, o->size, o->label);
    finish_batch_response(&area, int32_t(taken.size()));
    zelkor::iovector_fixed<2, 1> out;
    out.iovs()[out.end++] = {area.data(), area.size()};
    int r = send(&out);
    const int e = zelkor::get_errno();
    last_asked_ns_[c].store(steady_ns());
    if (r < 0) {
        list_failure_count_ += taken.size();
        // Served first by the next request, ahead of the source, in the order they were taken.
        // The failure's copy is not: every request after the failure gets one of its own.
        if (!taken.empty() && is_listing_failure(taken.back())) {
            delete taken.back();
            taken.pop_back();
        }
        while (lock_.lock() != 0) {
        }
        pending_.insert(pending_.begin(), taken.begin(), taken.end());
        lock_.unlock();
        LOG_ERROR("send rpc response failed ", zelkor::ERRNO(e));
        zelkor::set_errno(e);
        return r;
    }
    if (!served_[size_t(client_id)].exchange(true)) served_clients_++;
    // A client ends its stream on count 0, and on a listing failure it received.
    const bool ends = taken.empty() || is_listing_failure(taken.back());
    if (ends) {
        if (auto hook = before_end_mark.load()) hook();
        ended_[size_t(client_id)].store(true);
    }
    list_success_count_ += taken.size();
    for (IDataObject* o : taken) delete o;
    return r;
}
