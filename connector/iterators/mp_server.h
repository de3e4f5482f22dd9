#pragma once

// The list service of a multi-process listing: process 0 of the processes sharing a dataset's
// uuid owns the one source iterator of the listing and hands its entries out in batches, over a
// Unix-domain socket named by the uuid (mp_records.h), to every process that asks, itself
// included. Only keys, sizes and labels travel; each entry goes to exactly one process.
//
// Everything of the service runs on its own executor thread, "zeb-list-exec": the accept loop,
// one serving coroutine per connection and the request handlers. One lock serialises requests
// around the source, so requests are served one at a time in the order they take it.
//
// Safety kept whatever the caller asks: the uuid is checked before anything touches the disk
// (EINVAL); the socket file is mode 0600 and every peer must run as this user or root
// (SO_PEERCRED); a request shorter than 8 bytes, a client id outside [0, total) or a count
// below 1 is refused (the connection is shut down, nothing taken from the source); a count above
// MP_MAX_BATCH_COUNT is served as that many.
//
// Entries of a reply that could not be sent are kept, in order, in a queue served before the
// source, also after the source has ended: the end (count 0) is answered only when both are empty.
// A failure of the listing is kept too: every request after it, of any process, is answered with
// what is left in that queue and then the failure (empty key, minus errno, its label), never with
// the end, so that no process takes a listing cut short for a complete one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/common/delegate.h"
#include "runtime/common/iovector.h"
#include "runtime/thread/sync.h"

class IDataObject;
class IDataObjectIterator;
namespace zelkor {
class Executor;
namespace net {
class ISocketServer;
class ISocketStream;
}  // namespace net
namespace rpc {
class Skeleton;
}
}  // namespace zelkor

class MPIteratorServer {
public:
    using Sender = zelkor::Delegate<int, zelkor::iovector*>;

    // Teardown: waits for every other process that may still ask and has not been told the end.
    // - A process that asked and still holds a connection it asked over is waited for as long as
    //   it keeps asking: until it is told the end, its connections close (its iterator goes or
    //   its process ends) or it asks nothing for idle_wait_ms (stopped, or holding its iterator
    //   without reading it), counted from its last request or from the start of the teardown,
    //   whichever is later. A request waiting for the listing counts as asking.
    // - A process that never asked gets unserved_wait_steps of 10 ms from the start.
    // - A client declared gone, or one whose every connection that asked has closed, is not
    //   waited for.
    // Then it stops the service (breaking every connection: a process still holding one finds
    // the service gone at its next request), deletes the source and the entries it still holds,
    // and removes the socket file it bound (only that file, while it is still a socket).
    ~MPIteratorServer();
    MPIteratorServer(const MPIteratorServer&) = delete;
    MPIteratorServer& operator=(const MPIteratorServer&) = delete;

    // Serves one request payload, replying through `send`. The sender's result, or -1 with
    // errno: EINVAL for a refused request (nothing sent), or the sender's errno (the entries go
    // back to the pending queue). `stream` is the connection the request came over (null: none,
    // as when tests call this directly); the service's handler calls it on executor_'s thread.
    int serve_request(const void* payload, size_t len, Sender send, zelkor::net::ISocketStream* stream = nullptr);

    // The client of the process that owns the service has gone (its iterator is being deleted, its
    // fetcher joined): teardown does not wait for it to be served or told the end, which it can no
    // longer be. Any thread; ids outside [0, total) are ignored.
    void client_gone(int32_t client_id);

    // Whether every process has been told the end or declared gone: nobody will ask again, and
    // the service keeps its socket only until its iterator goes. The next service of the same
    // uuid in this process stops such a one before it binds (see new_mp_iterator_server).
    bool every_client_ended() const;

    const std::string& path() const { return path_; }
    int32_t served_clients() const { return served_clients_.load(); }
    uint64_t success_count() const { return list_success_count_.load(); }
    uint64_t failure_count() const { return list_failure_count_.load(); }

    // How long teardown waits for a process that never asked, in 10 ms steps (100 unless changed).
    int unserved_wait_steps = 100;
    // How long teardown waits for a process holding its connection that asks nothing, in ms
    // (mp_idle_client_wait_ms() at construction).
    uint64_t idle_wait_ms;

private:
    friend MPIteratorServer* new_mp_iterator_server(int32_t total, const std::string& uuid,
                                                    IDataObjectIterator* source);
    MPIteratorServer(int32_t total, IDataObjectIterator* source);

    int start();  // on executor_
    void stop();  // on executor_; again later (by teardown) it does nothing
    static int serve(void* self, zelkor::net::ISocketStream* stream);
    static int rpc_handler(void* self, zelkor::iovector* req, Sender send, zelkor::net::ISocketStream* stream);
    // Takes up to `count` entries, pending ones first, then the source's, then a copy of the
    // listing failure once there is one. Under lock_.
    void take_locked(int32_t count, std::vector<IDataObject*>* out);
    // A connection carried a request of `client_id` / has ended. executor_'s thread.
    void connection_asked(zelkor::net::ISocketStream* stream, int32_t client_id);
    void connection_ended(zelkor::net::ISocketStream* stream);
    // Whether teardown, begun at `start_ns`, still waits for a client (steady-clock ns).
    bool may_still_ask(int64_t start_ns, int64_t now_ns) const;

    const int32_t total_;                      // immutable after construction
    std::atomic<int32_t> served_clients_{0};
    std::vector<std::atomic<bool>> served_;    // one flag per client id, set once
    std::vector<std::atomic<bool>> ended_;     // per client id: told the end or declared gone; set once
    // Per client id: it asked over a connection and none that it asked over is open any more.
    // Cleared again by a request over a new connection (a client reconnects after a failed call).
    // Written on executor_'s thread, read by teardown.
    std::vector<std::atomic<bool>> away_;
    // Per client id: steady-clock ns of its last request's arrival or answer (0: it never asked),
    // and its requests waiting for the listing. Written on executor_'s thread, read by teardown.
    std::vector<std::atomic<int64_t>> last_asked_ns_;
    std::vector<std::atomic<int32_t>> in_service_;
    std::vector<int32_t> open_connections_;    // per client id, those it asked over; executor_'s thread
    // The client each open connection asked for first (a connection counts for that one client).
    // executor_'s thread.
    std::unordered_map<zelkor::net::ISocketStream*, int32_t> connection_client_;
    IDataObjectIterator* source_;              // owned; guarded by lock_
    std::deque<IDataObject*> pending_;         // owned; guarded by lock_
    IDataObject* failure_ = nullptr;           // the source's listing failure; owned; guarded by lock_
    std::string path_;                         // set by start
    bool done_ = false;                        // the source ended or failed; guarded by lock_
    zelkor::mutex lock_;
    zelkor::rpc::Skeleton* skeleton_ = nullptr;          // executor_'s thread only
    zelkor::net::ISocketServer* socket_server_ = nullptr;  // executor_'s thread only
    zelkor::Executor* executor_ = nullptr;
    std::atomic<uint64_t> list_success_count_{0};
    std::atomic<uint64_t> list_failure_count_{0};
};

// Starts the service of `uuid` for `total` processes over `source` (owned from the call on, also
// when it fails; already producing). Returns once the socket is bound and listening. A service of
// the same uuid that this process still runs, but whose every process was told the end or left
// (an ended listing whose iterator is still bound, as in `it = ds.list_with_preload(...)` once
// per epoch), is stopped first: its socket goes, what it holds goes with its iterator. A process
// counts as told once the end has reached it, also when it has it before the service's thread has
// run on past the send. Null with
// errno and an ERROR line: EINVAL (bad uuid, path too long, total below 1), or the bind's or
// listen's errno (EADDRINUSE: a live service owns the path).
MPIteratorServer* new_mp_iterator_server(int32_t total, const std::string& uuid, IDataObjectIterator* source);

// How long a teardown waits for a process that holds its connection and asks nothing: 30 s
// (MP_IDLE_CLIENT_WAIT_MS). A process asks once per batch, so one that spends more than that
// divided by its batch size on each object is taken for an idle one. The override is for tests,
// set before any service starts; 0 restores the default.
constexpr uint64_t MP_IDLE_CLIENT_WAIT_MS = 30000;
uint64_t mp_idle_client_wait_ms();
void set_mp_idle_client_wait_for_testing(uint64_t ms);

// Called by the service's handler on its executor's thread after the reply that tells a process
// the end has been sent and before that process is counted as told; null (the default) calls
// nothing. For tests, which stand in for a preemption of that thread there by blocking in it.
void set_mp_before_end_mark_for_testing(void (*hook)());
