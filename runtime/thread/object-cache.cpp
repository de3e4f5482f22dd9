#include "runtime/thread/object-cache.h"

#include <errno.h>

#include "runtime/common/ylog.h"

namespace zelkor {

ExpireContainerBase::ExpireContainerBase(uint64_t expiration_us, uint64_t timer_cycle_us)
    : expiration_(expiration_us),
      set_(1),
      timer_(this, &ExpireContainerBase::timer_cb, timer_cycle_us < 1000 ? 1000 : timer_cycle_us, true) {
    if (timer_.start() < 0) {
        // Without a timer, idle items still expire on every acquire and release.
        LOG_ERROR("failed to start the expiry timer ", ERRNO());
    }
}

ExpireContainerBase::~ExpireContainerBase() { clear(); }

void ExpireContainerBase::lru_unlink(Item* it) {
    if (it->next == it) {
        if (lru_ == it) set_lru(nullptr);
        return;
    }
    if (lru_ == it) set_lru(it->next);
    it->prev->next = it->next;
    it->next->prev = it->prev;
    it->prev = it->next = it;
}

void ExpireContainerBase::lru_append(Item* it) {
    if (!lru_) {
        it->prev = it->next = it;
        set_lru(it);
        return;
    }
    it->next = lru_;
    it->prev = lru_->prev;
    lru_->prev->next = it;
    lru_->prev = it;
}

Deadline ExpireContainerBase::deadline_from_now() const {
    refresh_runtime_clock_if_due();
    return deadline_after(expiration_);
}

ExpireContainerBase::Item* ExpireContainerBase::find(const Item* key_item) {
    spin_guard g(lock_);
    auto it = set_.find(const_cast<Item*>(key_item));
    return it == set_.end() ? nullptr : *it;
}

bool ExpireContainerBase::refresh(const Item* key_item, bool insert_if_missing) {
    {
        spin_guard g(lock_);
        auto found = set_.find(const_cast<Item*>(key_item));
        Item* item;
        if (found == set_.end()) {
            if (!insert_if_missing) return false;
            item = key_item->construct();
            set_.insert(item);
        } else {
            item = *found;
            lru_unlink(item);
        }
        item->deadline = deadline_from_now();
        lru_append(item);
    }
    expire();
    return true;
}

uint64_t ExpireContainerBase::expire() {
    Item* first = nullptr;
    Item* last = nullptr;
    // Nothing idle, nothing to expire: skip the lock on the hot path of acquire and release.
    if (!__atomic_load_n(&lru_, __ATOMIC_ACQUIRE)) return 0;
    // Nothing idle due yet by the runtime clock as last refreshed: skip the lock and the clock
    // read (the sweep timer and later calls catch what this slightly late clock misses).
    if (!(__atomic_load_n(&lru_deadline_, __ATOMIC_RELAXED) < now_us())) return 0;
    {
        spin_guard g(lock_);
        if (!lru_) return 0;
        refresh_runtime_clock_if_due();
        uint64_t now = now_us();
        // Unheld items are appended in release order, so the list is ordered by deadline and
        // the walk stops at the first live item. A saturated deadline never expires.
        Item* it = lru_;
        do {
            if (!(it->deadline < now)) break;
            set_.erase(it);
            last = it;
            it = it->next;
        } while (it != lru_);
        if (!last) return 0;
        first = lru_;
        if (last->next == first) {
            set_lru(nullptr);
        } else {
            Item* live = last->next;
            Item* tail = first->prev;
            live->prev = tail;
            tail->next = live;
            set_lru(live);
        }
    }
    // Deleted outside the lock, in list order: an object's destructor may close sockets or use
    // this cache again.
    for (Item* it = first;;) {
        Item* next = it->next;
        bool end = it == last;
        delete it;
        if (end) break;
        it = next;
    }
    return 0;
}

void ExpireContainerBase::clear() {
    std::unordered_set<Item*, HashItem, EqualItem> items(1);
    {
        spin_guard g(lock_);
        items.swap(set_);
        set_lru(nullptr);
    }
    for (Item* it : items) delete it;
}

size_t ExpireContainerBase::size() {
    spin_guard g(lock_);
    return set_.size();
}

ObjectCacheBase::Item* ObjectCacheBase::acquire(const Item* key_item, void* ctx, Constructor ctor,
                                                uint64_t failure_cooldown_us) {
    expire();
    Item* item;
    lock_.lock();
    for (;;) {
        auto* probe = const_cast<ExpireContainerBase::Item*>(static_cast<const ExpireContainerBase::Item*>(key_item));
        auto found = set_.find(probe);
        if (found == set_.end()) {
            item = static_cast<Item*>(key_item->construct());
            set_.insert(item);
        } else {
            item = static_cast<Item*>(*found);
        }
        lru_unlink(item);
        if (!item->recycler) break;
        // The item is leaving: wait until its recycler took it out, then look again.
        cond_.wait_spin(lock_);
    }
    item->refcount++;
    lock_.unlock();

    // Built already: no need to queue on the item's mutex.
    if (__atomic_load_n(&item->object, __ATOMIC_ACQUIRE)) return item;
    item->mutex.lock();
    if (!item->object) {
        uint64_t now = now_us();
        uint64_t floor = now > failure_cooldown_us ? now - failure_cooldown_us : 0;
        if (floor >= item->last_failure) {
            if (ctor) ctor(ctx, item);
            if (!item->object) item->last_failure = now_us();
        }
    }
    item->mutex.unlock();
    // Past the mutex a later filler may be publishing the object: load it as above.
    if (__atomic_load_n(&item->object, __ATOMIC_ACQUIRE)) return item;
    release(item, false, true);
    return nullptr;
}

void* ObjectCacheBase::release(Item* item, bool recycle, bool destroy_object) {
    lock_.lock();
    if (!recycle || item->recycler) {
        if (--item->refcount > 0) {
            lock_.unlock();
        } else if (item->recycler) {
            item->recycler->signal(1);
            lock_.unlock();
        } else {
            item->last_failure = 0;
            item->deadline = deadline_from_now();
            lru_append(item);
            lock_.unlock();
        }
        expire();
        return nullptr;
    }
    semaphore sem;
    item->recycler = &sem;
    if (--item->refcount == 0) sem.signal(1);
    lock_.unlock();
    while (sem.wait(1) < 0) {
        int e = get_errno();
        if (e == ESHUTDOWN || e == ETIMEDOUT) break;
    }
    lock_.lock();
    set_.erase(item);
    lock_.unlock();
    void* obj = nullptr;
    if (!destroy_object) {
        obj = item->object;
        item->object = nullptr;
    }
    delete item;
    cond_.notify_all();
    expire();
    return obj;
}

void* ObjectCacheBase::release_by_key(const Item* key_item, bool recycle, bool destroy_object) {
    auto* item = static_cast<Item*>(find(key_item));
    if (!item) return nullptr;
    return release(item, recycle, destroy_object);
}

}  // namespace zelkor
