/*
 * One OS thread fills the ring and the consumer empties it through next(), so a listing's end and
 * its failure both travel as objects with an empty key. start_producer() comes first;
 * join_producer() must run before the members the thread uses are destroyed.
 */
#include "connector/iterators/producer_iterator.h"

#include <cerrno>
#include <system_error>

#include "connector/objects/object_basic.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/io/zelkor.h"

IDataObject* ProducerThreadIterator::next() {
    if (!owner.here()) return refuse(ESRCH, owner.refusal("listing iterator"));
    // Later calls return here instead of waiting in pop_wait() after the stream's last object.
    if (ended) return nullptr;
    IDataObject* obj = ring.pop_wait();
    if (obj->key.empty()) {
        ended = true;
        // The sign of size separates the two keyless objects: 0 or more is a plain end, -1 a
        // failure.
        if (obj->size >= 0) {
            delete obj;
            return nullptr;
        }
        return obj;  // the listing failed: the caller sees why
    }
    list_count++;
    return obj;
}

int ProducerThreadIterator::start_producer() {
    try {
        producer_ = std::thread([this] {
            if (zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}) != 0) {
                int err = zelkor::get_errno();
                LOG_ERROR("failed to start the runtime on the listing thread ", zelkor::ERRNO(err));
                // produce() never runs on this path, so this object is what ends the consumer's
                // wait.
                ring.push(new_list_failure_dataobject(err));
                return;
            }
            produce();
            zelkor::fini();
        });
    } catch (const std::system_error& e) {
        LOG_ERROR_RETURN(e.code().value(), -1, "failed to start the listing thread ", zelkor::ERRNO(e.code().value()));
    }
    return 0;
}

void ProducerThreadIterator::join_producer() {
    if (!owner.here()) {
        abandon_thread(producer_);
        return;
    }
    clear_queue(ring);
    // Not joinable if the thread never started, where join() would throw.
    if (producer_.joinable()) producer_.join();
    clear_queue(ring);
}
