#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "runtime/common/clock.h"
#include "runtime/common/object.h"
#include "runtime/thread/sync.h"

// A keyed cache of heap objects that are expensive to build (resolved addresses, RPC stubs, file
// status), shared between coroutines of any vCPU.
//
// The first acquirer of a key builds the object through a constructor callback; concurrent
// acquirers of the same key wait on the item's mutex and share the result. A reference count keeps
// the item while it is held; when the last holder releases it, the item is queued and destroyed
// `expiration` microseconds later unless acquired again first. A holder may instead recycle the
// item: it leaves the cache as soon as the other holders let it go.
//
// A container owns a periodic timer on the vCPU that created it: create it on a runtime thread and
// destroy it on that same vCPU, when no item is held any more. Objects are deleted outside the
// container's lock, so their destructors may use the cache again.

namespace zelkor {

class ExpireContainerBase : public Object {
public:
    struct Item {
        Item* prev = this;  // links of the expiry list; self when on none
        Item* next = this;
        uint64_t deadline = 0;

        virtual ~Item() = default;
        virtual uint64_t key_hash() const = 0;
        virtual bool key_equal(const Item* other) const = 0;
        // The address of the key, so that a probe holding only a reference compares equal.
        virtual const void* key_address() const = 0;
        // A new heap item with a copy of this item's key and every other field empty.
        virtual Item* construct() const = 0;
    };

    template <typename Base, typename K>
    struct KeyedItem : public Base {
        K key;
        explicit KeyedItem(K k) : key(std::move(k)) {}
        uint64_t key_hash() const override { return std::hash<K>()(key); }
        bool key_equal(const Item* other) const override {
            return key == *static_cast<const K*>(other->key_address());
        }
        const void* key_address() const override { return &key; }
    };

    // The cycle is raised to at least 1000 us. Starts the expiry timer on the calling vCPU.
    ExpireContainerBase(uint64_t expiration_us, uint64_t timer_cycle_us);
    ~ExpireContainerBase() override;

    Item* find(const Item* key_item);
    // Moves the item of the key to the tail of the expiry list with a fresh deadline, inserting a
    // copy of key_item when missing and asked to. False when missing and not inserted.
    bool refresh(const Item* key_item, bool insert_if_missing);
    // Deletes every item whose deadline passed; 0 (the timer's default interval).
    uint64_t expire();
    // Deletes every item; only when no item is held any more.
    void clear();
    size_t size();

protected:
    struct HashItem {
        size_t operator()(const Item* i) const { return size_t(i->key_hash()); }
    };
    struct EqualItem {
        bool operator()(const Item* a, const Item* b) const { return a->key_equal(b); }
    };

    // lru_ is written under lock_ only; relaxed atomic stores let expire() peek at it unlocked.
    // The head's deadline is kept beside it so that acquire and release can tell, without the
    // lock, that nothing idle is due yet.
    void set_lru(Item* it) {
        __atomic_store_n(&lru_deadline_, it ? it->deadline : DEADLINE_NEVER, __ATOMIC_RELAXED);
        __atomic_store_n(&lru_, it, __ATOMIC_RELAXED);
    }
    void lru_unlink(Item* it);
    void lru_append(Item* it);
    Deadline deadline_from_now() const;
    static uint64_t timer_cb(void* self) {
        refresh_runtime_clock_if_due();
        return static_cast<ExpireContainerBase*>(self)->expire();
    }

    Item* lru_ = nullptr;   // oldest unheld item; guarded by lock_
    // lru_'s deadline (DEADLINE_NEVER when there is none); written under lock_, read without it
    // as a hint: a stale value only costs a look under the lock, or delays an expiry to the next
    // call or sweep.
    uint64_t lru_deadline_ = DEADLINE_NEVER;
    uint64_t expiration_;   // immutable after construction
    spinlock lock_;
    std::unordered_set<Item*, HashItem, EqualItem> set_;  // guarded by lock_
    PeriodicTimer timer_;   // last: stopped first in the destructor sequence below
};

class ObjectCacheBase : public ExpireContainerBase {
public:
    struct Item : public ExpireContainerBase::Item {
        // Set by the constructor callback, published with a release store
        // (__atomic_store_n(&item->object, obj, __ATOMIC_RELEASE)): holders of a built item read
        // it without taking the item's mutex.
        void* object = nullptr;
        zelkor::mutex mutex;       // serialises construction
        int32_t refcount = 0;      // guarded by the container's lock
        semaphore* recycler = nullptr;
        uint64_t last_failure = 0;
    };

    // Stores the built object in item->object, or leaves it null on failure.
    using Constructor = void (*)(void* ctx, Item* item);

    using ExpireContainerBase::ExpireContainerBase;

    // The item with a built object, or null (construction failed, also within failure_cooldown
    // of an overlapping failure, or no constructor given).
    Item* acquire(const Item* key_item, void* ctx, Constructor ctor, uint64_t failure_cooldown_us);
    // The object when the item was recycled and destroy_object is false, else null.
    void* release(Item* item, bool recycle, bool destroy_object);
    void* release_by_key(const Item* key_item, bool recycle, bool destroy_object);

protected:
    condition_variable cond_;  // acquirers wait here for a leaving item
};

// The typed front: keys K, objects V (deleted through `delete`).
template <typename K, typename V>
class ObjectCache : public ObjectCacheBase {
public:
    struct PtrItem : public ExpireContainerBase::KeyedItem<ObjectCacheBase::Item, K> {
        using ExpireContainerBase::KeyedItem<ObjectCacheBase::Item, K>::KeyedItem;
        ~PtrItem() override { delete static_cast<V*>(this->object); }
        ExpireContainerBase::Item* construct() const override { return new PtrItem(this->key); }
    };

    // A lookup key on the stack: refers to the caller's key instead of copying it.
    struct ProbeItem : public ObjectCacheBase::Item {
        const K* key;
        explicit ProbeItem(const K& k) : key(&k) {}
        uint64_t key_hash() const override { return std::hash<K>()(*key); }
        bool key_equal(const ExpireContainerBase::Item* other) const override {
            return *key == *static_cast<const K*>(other->key_address());
        }
        const void* key_address() const override { return key; }
        ExpireContainerBase::Item* construct() const override { return new PtrItem(*key); }
    };

    using ObjectCacheBase::ObjectCacheBase;

    // ctor(): returns a new V or null. The object, or null.
    template <typename F>
    V* acquire(const K& key, F&& ctor, uint64_t failure_cooldown_us = 0) {
        ProbeItem probe(key);
        using Fn = std::remove_reference_t<F>;
        auto call = [](void* c, ObjectCacheBase::Item* item) {
            V* obj = (*static_cast<Fn*>(c))();
            __atomic_store_n(&item->object, static_cast<void*>(obj), __ATOMIC_RELEASE);
        };
        Item* item = ObjectCacheBase::acquire(&probe, const_cast<void*>(static_cast<const void*>(&ctor)), call,
                                              failure_cooldown_us);
        return item ? static_cast<V*>(item->object) : nullptr;
    }
    void release(const K& key, bool recycle = false) {
        ProbeItem probe(key);
        release_by_key(&probe, recycle, true);
    }

    // Holds an acquired object and releases it, with the holder's recycle choice, at scope exit.
    class Borrow {
    public:
        template <typename F>
        Borrow(ObjectCache* cache, const K& key, F&& ctor, uint64_t failure_cooldown_us = 0)
            : cache_(cache), key_(key), obj_(cache->acquire(key, std::forward<F>(ctor), failure_cooldown_us)) {}
        ~Borrow() {
            if (obj_) cache_->release(key_, recycle);
        }
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;
        V* operator->() const { return obj_; }
        V* get() const { return obj_; }
        explicit operator bool() const { return obj_ != nullptr; }
        bool recycle = false;

    private:
        ObjectCache* cache_;
        K key_;
        V* obj_;
    };
};

}  // namespace zelkor
