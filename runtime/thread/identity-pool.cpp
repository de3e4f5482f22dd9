#include "runtime/thread/identity-pool.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>

#include "runtime/common/ylog.h"
#include "runtime/thread/vcpu.h"

namespace zelkor {

// One per vCPU that has autoscaled pools; its timer coroutine runs on that vCPU.
struct IdentityPoolScaler {
    PeriodicTimer timer;
    intrusive_list_node pools;  // guarded by mutex
    mutex mtx;
};

namespace {

thread_local IdentityPoolScaler* t_scaler = nullptr;
std::atomic<uint64_t> g_scale_interval_us{1'000'000};

constexpr size_t PREFIX_ALIGN = 64;

// Bytes in front of a pool object: its idle stack, then the prefix length in the last word.
size_t prefix_size(uint32_t capacity) {
    size_t n = size_t(capacity) * sizeof(void*) + sizeof(uint64_t);
    return (n + PREFIX_ALIGN - 1) / PREFIX_ALIGN * PREFIX_ALIGN;
}

}  // namespace

void set_identity_pool_scale_interval(uint64_t interval_us) {
    // Relaxed: a setting, read once when a scaler is made; it orders nothing else.
    g_scale_interval_us.store(interval_us ? interval_us : 1'000'000, std::memory_order_relaxed);
}

void* IdentityPoolBase::operator new(size_t size, uint32_t capacity) {
    size_t prefix = prefix_size(capacity);
    char* block = static_cast<char*>(::operator new(prefix + size, std::align_val_t(PREFIX_ALIGN)));
    char* obj = block + prefix;
    reinterpret_cast<uint64_t*>(obj)[-1] = prefix;
    return obj;
}

void IdentityPoolBase::operator delete(void* p) {
    if (!p) return;
    uint64_t prefix = static_cast<uint64_t*>(p)[-1];
    ::operator delete(static_cast<char*>(p) - prefix, std::align_val_t(PREFIX_ALIGN));
}

void IdentityPoolBase::operator delete(void* p, uint32_t) { operator delete(p); }

IdentityPoolBase::IdentityPoolBase(uint32_t capacity, Ctor ctor, Dtor dtor)
    : capacity_(capacity), ctor_(ctor), dtor_(dtor) {
    // The pool object starts its allocation right behind the prefix (single inheritance).
    uint64_t prefix = reinterpret_cast<uint64_t*>(this)[-1];
    items_ = reinterpret_cast<void**>(reinterpret_cast<char*>(this) - prefix);
    node_.pool = this;
}

IdentityPoolBase::~IdentityPoolBase() {
    if (autoscale_) disable_autoscale();
    bool warned = false;
    lock_.lock();
    while (in_use_ > 0) {
        if (current_thread()) {
            cond_.wait_spin(lock_, deadline_after(destroy_wait_slice_us));
        } else {
            // A plain OS thread cannot sleep in the condition: poll for the slice instead.
            lock_.unlock();
            for (uint64_t waited = 0; waited < destroy_wait_slice_us; waited += 1000) {
                usleep(1000);
                if (__atomic_load_n(&in_use_, __ATOMIC_ACQUIRE) == 0) break;
            }
            lock_.lock();
        }
        if (in_use_ > 0) {
            LOG_WARN("IdentityPool is still in use! Waiting for destruction.");
            warned = true;
        }
    }
    while (idle_count_ > 0) {
        void* item = items_[--idle_count_];
        lock_.unlock();
        if (dtor_) dtor_(item);
        lock_.lock();
    }
    lock_.unlock();
    if (warned) LOG_WARN("IdentityPool destructed");
}

void* IdentityPoolBase::get() {
    void* item = nullptr;
    lock_.lock();
    if (idle_count_ > 0) {
        item = items_[--idle_count_];
        if (idle_count_ < low_water_) low_water_ = idle_count_;
    } else if (ctor_) {
        lock_.unlock();
        ctor_(&item);
        lock_.lock();
    }
    // An item the ctor failed to make is not out, or the destructor would wait for it for ever.
    // Relaxed: changed under lock_; only a polling destructor reads it unlocked, for a decrement.
    if (item) __atomic_store_n(&in_use_, in_use_ + 1, __ATOMIC_RELAXED);
    lock_.unlock();
    return item;
}

void IdentityPoolBase::put(void* item) {
    if (!item) return;
    lock_.lock();
    if (idle_count_ < capacity_) {
        items_[idle_count_++] = item;
    } else {
        lock_.unlock();
        if (dtor_) dtor_(item);
        lock_.lock();
    }
    __atomic_store_n(&in_use_, in_use_ - 1, __ATOMIC_RELEASE);  // read unlocked by a polling destructor
    cond_.notify_all();
    lock_.unlock();
}

uint32_t IdentityPoolBase::idle_count() {
    spin_guard g(lock_);
    return idle_count_;
}

int32_t IdentityPoolBase::in_use() {
    spin_guard g(lock_);
    return in_use_;
}

void IdentityPoolBase::scale_in() {
    lock_.lock();
    uint32_t low = low_water_;
    for (uint32_t n = (low + 1) / 2; n > 0 && idle_count_ > 0; n--) {
        void* item = items_[--idle_count_];
        lock_.unlock();
        if (dtor_) dtor_(item);
        lock_.lock();
    }
    low_water_ = idle_count_;
    lock_.unlock();
}

uint64_t IdentityPoolBase::autoscale_tick(void* arg) {
    auto* s = static_cast<IdentityPoolScaler*>(arg);
    s->mtx.lock();
    for (intrusive_list_node* n = s->pools.next; n != &s->pools; n = n->next) {
        static_cast<ScaleNode*>(n)->pool->scale_in();
    }
    // The last pool left from another vCPU, which could not end this vCPU's scaler: it ends
    // here, on its own vCPU (the timer may be destroyed from its callback). Nothing can join the
    // list meanwhile: enable_autoscale on this vCPU runs only when this coroutine switches out.
    bool orphaned = s->pools.alone() && t_scaler == s;
    if (orphaned) t_scaler = nullptr;
    s->mtx.unlock();
    if (orphaned) delete s;
    return 0;
}

int IdentityPoolBase::enable_autoscale() {
    if (autoscale_) {
        set_errno(EALREADY);
        return -1;
    }
    if (!current_thread()) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
    if (!t_scaler) {
        auto* s = new IdentityPoolScaler;
        s->timer.arg = s;
        s->timer.callback = &IdentityPoolBase::autoscale_tick;
        s->timer.default_interval_us = g_scale_interval_us.load(std::memory_order_relaxed);  // a setting
        s->timer.repeating = true;
        if (s->timer.start() < 0) {
            int e = get_errno();
            delete s;
            LOG_ERROR_RETURN(e, -1, "failed to start the identity pool scaler ", ERRNO(e));
        }
        t_scaler = s;
    }
    t_scaler->mtx.lock();
    node_.insert_before(&t_scaler->pools);
    t_scaler->mtx.unlock();
    scaler_ = t_scaler;
    autoscale_ = true;
    return 0;
}

int IdentityPoolBase::disable_autoscale() {
    if (!autoscale_) {
        set_errno(EALREADY);
        return -1;
    }
    // The scaler the pool joined, whichever vCPU this runs on: a pool destroyed elsewhere must not
    // stay in its list.
    IdentityPoolScaler* s = scaler_;
    s->mtx.lock();
    node_.unlink();
    bool last = s->pools.alone() && t_scaler == s;  // else its own tick ends it
    s->mtx.unlock();
    scaler_ = nullptr;
    autoscale_ = false;
    if (last) {
        t_scaler = nullptr;
        delete s;  // stops and joins the timer coroutine
    }
    return 0;
}

}  // namespace zelkor
