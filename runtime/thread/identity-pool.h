#pragma once

#include <cstdint>
#include <new>

#include "runtime/common/delegate.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"

// A bounded stack of idle, reusable items: objects that are expensive to make and identical
// between uses. get hands out the most recently returned item (its memory is warm) or makes a new
// one through `ctor`; put keeps an item while fewer than `capacity` are idle and destroys it
// through `dtor` otherwise.
//
// Contract:
// - get and put may be called from any coroutine (put also from a plain OS thread); the pool's
//   spinlock is never held across ctor or dtor.
// - A ctor that leaves the slot null makes get return null (with the errno the ctor left); such a
//   get does not count as an item in use.
// - The destructor (delete) waits, in slices of
//   destroy_wait_slice_us (10 s) with a WARN line after each, until every item handed out has come
//   back, then destroys the idle ones.
// - enable_autoscale registers the pool with the calling vCPU's scaler, whose timer coroutine
//   destroys, once per scale interval (1 s), half (rounded up) of the items that stayed idle
//   through the whole previous interval. disable_autoscale (and the destructor) may run on any
//   vCPU; a scaler left without pools ends at its next tick.

namespace zelkor {

struct IdentityPoolScaler;

struct intrusive_list_node {
    intrusive_list_node* prev = this;
    intrusive_list_node* next = this;

    bool alone() const { return next == this; }
    void insert_before(intrusive_list_node* pos) {
        next = pos;
        prev = pos->prev;
        pos->prev->next = this;
        pos->prev = this;
    }
    void unlink() {
        prev->next = next;
        next->prev = prev;
        prev = next = this;
    }
};

class IdentityPoolBase {
public:
    // ctor(slot): fill *slot with a new item (leave it null on failure); the result is ignored.
    using Ctor = Delegate<int, void**>;
    // dtor(item): destroy an item.
    using Dtor = Delegate<int, void*>;

    // The pool and its idle stack are one allocation: pools are made with `new (capacity)
    // Pool(...)` (the factories below do) and deleted with delete. A derived pool derives from
    // this class alone and adds no members, so this destructor may do all the teardown.
    static void* operator new(size_t size, uint32_t capacity);
    static void operator delete(void* p);
    static void operator delete(void* p, uint32_t capacity);

    ~IdentityPoolBase();

    void* get();
    void put(void* item);

    // 0; -1 when the pool is already autoscaled, or with errno when the scaler cannot start.
    int enable_autoscale();
    // 0; -1 when the pool is not autoscaled.
    int disable_autoscale();

    // Destroys up to half (rounded up) of the items that stayed idle since the last call; the
    // scaler's timer calls it for every registered pool.
    void scale_in();

    uint32_t capacity() const { return capacity_; }
    uint32_t idle_count();
    int32_t in_use();

    // How long the destructor waits for items in use before each warning. Tests shorten it.
    uint64_t destroy_wait_slice_us = 10'000'000;

protected:
    IdentityPoolBase(uint32_t capacity, Ctor ctor, Dtor dtor);
    IdentityPoolBase(const IdentityPoolBase&) = delete;
    IdentityPoolBase& operator=(const IdentityPoolBase&) = delete;

    uint64_t owner_word_ = 0;  // for the derived pool (the thread pool keeps its stack size here)

private:
    friend struct IdentityPoolScaler;

    struct ScaleNode : intrusive_list_node {
        IdentityPoolBase* pool;
    };
    // The scaler timer's callback: scale_in on every registered pool. Returns 0 (keep the interval).
    static uint64_t autoscale_tick(void* scaler);

    ScaleNode node_;            // in the scaler's list while autoscaled; guarded by its mutex
    IdentityPoolScaler* scaler_ = nullptr;  // the scaler node_ is in; set with autoscale_
    uint32_t capacity_;         // immutable
    uint32_t idle_count_ = 0;   // guarded by lock_
    int32_t in_use_ = 0;        // guarded by lock_
    uint32_t low_water_ = 0;    // guarded by lock_
    spinlock lock_;
    condition_variable cond_;   // woken on every put
    Ctor ctor_;                 // immutable
    Dtor dtor_;                 // immutable
    bool autoscale_ = false;    // changed by enable_autoscale and disable_autoscale only
    void** items_;              // the idle stack, in front of the object in its allocation
};

// The typed front over items of type T, made with new and destroyed with delete by default.
template <typename T>
class IdentityPool final : public IdentityPoolBase {
public:
    // The caller deletes the pool. Never null (allocation failure ends the process as new does).
    static IdentityPool* create(uint32_t capacity, Ctor ctor = Ctor(nullptr, &default_ctor),
                                Dtor dtor = Dtor(nullptr, &default_dtor)) {
        return new (capacity) IdentityPool(capacity, ctor, dtor);
    }
    T* get() { return static_cast<T*>(IdentityPoolBase::get()); }
    void put(T* item) { IdentityPoolBase::put(item); }

    static int default_ctor(void*, void** slot) {
        *slot = new (std::nothrow) T();
        if (!*slot) set_errno(ENOMEM);
        return 0;
    }
    static int default_dtor(void*, void* item) {
        delete static_cast<T*>(item);
        return 0;
    }

private:
    IdentityPool(uint32_t capacity, Ctor ctor, Dtor dtor) : IdentityPoolBase(capacity, ctor, dtor) {}
};

// The interval of scalers created from now on (1 s by default). Tests shorten it.
void set_identity_pool_scale_interval(uint64_t interval_us);

}  // namespace zelkor
