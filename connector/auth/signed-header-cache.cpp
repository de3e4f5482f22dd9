#include "connector/auth/signed-header-cache.h"

#include "runtime/common/clock.h"

// All fields guarded by the cache's lock.
struct SignedHeaderCache::Entry {
    std::string key;
    Entry* prev = nullptr;  // idle list links; both null and not the head when held
    Entry* next = nullptr;
    bool idle = false;
    std::shared_ptr<const SignedHeaders> set;
    uint64_t created = 0;   // when `set` was stored
    uint64_t last_use = 0;  // when last taken or released
    uint32_t uses = 0;      // holders
};

SignedHeaderCache::SignedHeaderCache(Clock clock, uint64_t max_age_us, uint64_t idle_us)
    : clock_(clock), max_age_(max_age_us), idle_(idle_us) {}

SignedHeaderCache::~SignedHeaderCache() = default;

uint64_t SignedHeaderCache::now() const { return clock_ ? clock_() : zelkor::now_us(); }

SignedHeaderCache::Entry* SignedHeaderCache::acquire(std::string_view key) {
    uint64_t t = now();
    zelkor::spin_guard g(lock_);
    auto it = map_.find(key);
    Entry* e;
    if (it == map_.end()) {
        auto made = std::make_unique<Entry>();
        made->key.assign(key);
        e = made.get();
        map_.emplace(e->key, std::move(made));
    } else {
        e = it->second.get();
        if (e->idle) {
            (e->prev ? e->prev->next : idle_head_) = e->next;
            (e->next ? e->next->prev : idle_tail_) = e->prev;
            e->prev = e->next = nullptr;
            e->idle = false;
        }
    }
    e->last_use = t;
    e->uses++;
    return e;
}

void SignedHeaderCache::release(Entry* e) {
    uint64_t t = now();
    zelkor::spin_guard g(lock_);
    e->last_use = t;
    if (--e->uses != 0) return;
    e->idle = true;
    e->prev = idle_tail_;
    e->next = nullptr;
    (idle_tail_ ? idle_tail_->next : idle_head_) = e;
    idle_tail_ = e;
}

std::shared_ptr<const SignedHeaders> SignedHeaderCache::headers_of(Entry* e) {
    uint64_t t = now();
    zelkor::spin_guard g(lock_);
    // The unsigned difference also counts a stamp from ahead of the clock as too old.
    if (!e->set || t - e->created > max_age_) return nullptr;
    return e->set;
}

void SignedHeaderCache::install(Entry* e, std::shared_ptr<const SignedHeaders> set) {
    if (set && set->empty()) set.reset();
    uint64_t t = now();
    zelkor::spin_guard g(lock_);
    e->set.swap(set);
    e->created = t;
    e->last_use = t;
    g.unlock();
    // The replaced set is dropped outside the lock: its strings are freed here.
}

std::shared_ptr<const SignedHeaders> SignedHeaderCache::get(std::string_view key) {
    Entry* e = acquire(key);
    auto set = headers_of(e);
    release(e);
    return set;
}

void SignedHeaderCache::put(std::string_view key, std::shared_ptr<const SignedHeaders> set) {
    Entry* e = acquire(key);
    install(e, std::move(set));
    release(e);
}

uint64_t SignedHeaderCache::sweep() {
    uint64_t t = now();
    uint64_t cutoff = t > idle_ ? t - idle_ : 0;
    std::vector<std::unique_ptr<Entry>> gone;
    uint64_t due = 0;
    {
        zelkor::spin_guard g(lock_);
        while (idle_head_ && idle_head_->last_use < cutoff) {
            Entry* e = idle_head_;
            idle_head_ = e->next;
            (idle_head_ ? idle_head_->prev : idle_tail_) = nullptr;
            auto it = map_.find(e->key);
            gone.push_back(std::move(it->second));
            map_.erase(it);
        }
        // The head falls due once the clock passes its last use plus the idle expiry.
        if (idle_head_) due = idle_head_->last_use + idle_ + 1 - t;
    }
    return due;
}

size_t SignedHeaderCache::size() {
    zelkor::spin_guard g(lock_);
    return map_.size();
}
