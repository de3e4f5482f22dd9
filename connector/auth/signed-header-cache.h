#pragma once

// The signed headers of plain GET requests, kept by a signing-server client so that repeated
// reads of one object need no exchange with the signing server.
//
// A set is stored under its request key and served until it is older than the maximum age: a
// signature carries its date, and the service refuses one that is too old however often it is
// used. An entry that nobody has used for the idle expiry is removed by sweep(), which the owner
// runs from a timer; sweep() says when the oldest idle entry falls due, so that the timer sleeps
// until then instead of waking every second.
//
// Threading: any coroutine or OS thread may call every operation at once; one spin lock guards
// the map, the idle list and the entries, and is held only for look-ups and list moves (never
// across a switch). Header sets are immutable once stored and handed out as shared pointers: a
// holder keeps its set alive when a newer one replaces it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/common/delegate.h"
#include "runtime/thread/thread.h"

// (name, value) pairs in the order they are to be inserted.
using SignedHeaders = std::vector<std::pair<std::string, std::string>>;

class SignedHeaderCache {
public:
    // Microseconds of a monotonic clock; null: the runtime clock.
    using Clock = zelkor::Delegate<uint64_t>;
    static constexpr uint64_t DEFAULT_MAX_AGE_US = 300000000;
    static constexpr uint64_t DEFAULT_IDLE_US = 300000000;

    struct Entry;

    explicit SignedHeaderCache(Clock clock = {}, uint64_t max_age_us = DEFAULT_MAX_AGE_US,
                               uint64_t idle_us = DEFAULT_IDLE_US);
    ~SignedHeaderCache();
    SignedHeaderCache(const SignedHeaderCache&) = delete;
    SignedHeaderCache& operator=(const SignedHeaderCache&) = delete;

    // The set stored under `key` while it is younger than the maximum age; null otherwise.
    std::shared_ptr<const SignedHeaders> get(std::string_view key);
    // Stores `set` under `key` (replacing any older one) stamped now. An empty set is stored as
    // none.
    void put(std::string_view key, std::shared_ptr<const SignedHeaders> set);

    // Takes the entry of `key` (made empty when absent) out of reach of the sweep until it is
    // released. Never null.
    Entry* acquire(std::string_view key);
    void release(Entry* e);
    // The held entry's set while it is younger than the maximum age; null otherwise.
    std::shared_ptr<const SignedHeaders> headers_of(Entry* e);
    void install(Entry* e, std::shared_ptr<const SignedHeaders> set);

    // Removes the entries idle for longer than the idle expiry (never one that is held). Returns
    // the microseconds until the oldest remaining idle entry falls due, or 0 when none is idle.
    uint64_t sweep();
    // Entries present, held or idle.
    size_t size();

private:
    uint64_t now() const;

    const Clock clock_;       // immutable after construction
    const uint64_t max_age_;  // immutable after construction
    const uint64_t idle_;     // immutable after construction
    zelkor::spinlock lock_;
    // Guarded by lock_: every entry by key, and the idle ones (use count 0) from the least
    // recently used on.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::unique_ptr<Entry>, KeyHash, std::equal_to<>> map_;
    Entry* idle_head_ = nullptr;
    Entry* idle_tail_ = nullptr;
};
