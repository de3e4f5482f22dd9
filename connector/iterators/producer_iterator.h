#pragma once

// What the listing iterators share: one producer OS thread that pushes into the item ring, and a
// next() that follows the stream conventions. Internal to this folder.
//
// Fork: in another process than the one that made it, next() refuses (ESRCH) and the teardown
// leaves the producer thread, the ring and whatever the producer holds alone: the thread does
// not exist there, and a producer may have claimed a ring slot it will never fill.

#include <atomic>
#include <cstdint>
#include <thread>

#include "connector/common/owner_process.h"
#include "connector/iterators/iterator.h"

class alignas(64) ProducerThreadIterator : public IDataObjectIterator {
public:
    // The stream's next object: ended on the end marker (deleted, null) or the listing-failure
    // object (returned).
    IDataObject* next() override;
    void push(IDataObject* obj) override { ring.push(obj); }

protected:
    // Starts the producer thread: the calling thread becomes a runtime vCPU (epoll engine),
    // runs produce(), pushes a listing failure when the runtime cannot start, and ends the
    // vCPU. 0, or -1 with errno and an ERROR line.
    int start_producer();
    virtual void produce() = 0;
    // The second half of the teardown, after `stop` was set: drain the ring (which frees a
    // producer sleeping on it), join the producer, drain what it pushed meanwhile. In another
    // process: only gives up the producer's handle.
    void join_producer();

    ItemRing ring;
    bool ended = false;             // owned by the consumer
    std::atomic<bool> stop{false};  // set by the destructor, read by the producer
    uint64_t list_count = 0;        // owned by the consumer: objects handed out
    const OwnerProcess owner;       // the process whose thread the producer is

private:
    std::thread producer_;
};
