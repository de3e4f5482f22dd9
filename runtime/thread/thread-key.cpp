/*
 * Gives runtime threads private values under process-wide keys. Creating or deleting a key moves a
 * sequence number in a shared slot array with atomic operations and no lock, while the values sit
 * in a per-thread table reached through the thread's `arg` and built on the first store. Reads and
 * writes touch just the current thread's table; the destructor run hands out the live values and
 * then frees that table.
 */
#include <errno.h>
#include <stdlib.h>

#include <atomic>

#include "runtime/thread/thread.h"

// Thread-local keys of zelkor threads. A slot's sequence is odd while its key is in use; values
// remember the sequence they were stored under, so a value set before a delete reads as unset
// afterwards and is never handed to a destructor.

namespace zelkor {

namespace {

struct ThreadKeySlot {
    std::atomic<uint64_t> sequence{0};
    std::atomic<void (*)(void*)> destructor{nullptr};
};
ThreadKeySlot g_key_slots[THREAD_KEYS_MAX];

// Key 37 lives in block 37 / 32 = 1 at entry 37 % 32 = 5.
constexpr uint64_t KEYS_PER_BLOCK = 32;
constexpr uint64_t KEY_BLOCKS = THREAD_KEYS_MAX / KEYS_PER_BLOCK;
constexpr int DESTRUCTOR_PASSES = 4;

struct KeyEntry {
    uint64_t sequence;
    void* value;
};

// Keys 0 to 31 use the inline entries; other blocks stay null until a non-null value is stored in
// them. `dirty` means a non-null value was stored since the last destructor pass began.
struct ThreadKeyTable {
    KeyEntry inline_entries[KEYS_PER_BLOCK];
    KeyEntry* blocks[KEY_BLOCKS];  // blocks[0] == inline_entries
    bool dirty;
};

ThreadKeyTable* table_of(thread* th) { return static_cast<ThreadKeyTable*>(th->arg); }

}  // namespace

int thread_key_create(uint64_t* key, void (*destructor)(void*)) {
    for (uint64_t i = 0; i < THREAD_KEYS_MAX; i++) {
        uint64_t seq = g_key_slots[i].sequence.load(std::memory_order_acquire);
        // A slot whose sequence reached the top is retired for good.
        if ((seq & 1) || seq > ~uint64_t(0) - 2) continue;
        // Claims the slot by making the sequence odd; a creator that loses this race moves on to
        // the next slot. Create, delete and create take a slot from 0 to 1, 2 and 3, so a value
        // stored under 1 no longer matches.
        if (g_key_slots[i].sequence.compare_exchange_strong(seq, seq + 1, std::memory_order_acq_rel)) {
            g_key_slots[i].destructor.store(destructor, std::memory_order_release);
            *key = i;
            return 0;
        }
    }
    return EAGAIN;
}

// Values that threads still hold are neither visited nor destroyed here; the even sequence alone
// makes them stale.
int thread_key_delete(uint64_t key) {
    if (key >= THREAD_KEYS_MAX) return EINVAL;
    uint64_t seq = g_key_slots[key].sequence.load(std::memory_order_acquire);
    if (!(seq & 1)) return EINVAL;
    if (!g_key_slots[key].sequence.compare_exchange_strong(seq, seq + 1, std::memory_order_acq_rel)) return EINVAL;
    return 0;
}

int thread_setspecific(uint64_t key, void* value) {
    if (key >= THREAD_KEYS_MAX) return EINVAL;
    uint64_t seq = g_key_slots[key].sequence.load(std::memory_order_acquire);
    if (!(seq & 1)) return EINVAL;
    thread* cur = current_thread();
    if (!cur) return EINVAL;
    ThreadKeyTable* t = table_of(cur);
    if (!t) {
        t = static_cast<ThreadKeyTable*>(calloc(1, sizeof(ThreadKeyTable)));
        if (!t) return ENOMEM;
        t->blocks[0] = t->inline_entries;
        cur->arg = t;
    }
    KeyEntry* block = t->blocks[key / KEYS_PER_BLOCK];
    if (!block) {
        // A missing block already reads as null, so storing null needs no allocation.
        if (!value) return 0;
        block = static_cast<KeyEntry*>(calloc(KEYS_PER_BLOCK, sizeof(KeyEntry)));
        if (!block) return ENOMEM;
        t->blocks[key / KEYS_PER_BLOCK] = block;
    }
    if (value) t->dirty = true;
    block[key % KEYS_PER_BLOCK] = {seq, value};
    return 0;
}

void* thread_getspecific(uint64_t key) {
    if (key >= THREAD_KEYS_MAX) return nullptr;
    thread* cur = current_thread();
    if (!cur) return nullptr;
    ThreadKeyTable* t = table_of(cur);
    if (!t) return nullptr;
    KeyEntry* block = t->blocks[key / KEYS_PER_BLOCK];
    if (!block) return nullptr;
    KeyEntry& e = block[key % KEYS_PER_BLOCK];
    if (!e.value) return nullptr;
    if (e.sequence == g_key_slots[key].sequence.load(std::memory_order_acquire)) return e.value;
    e.value = nullptr;  // stale: the key was deleted (and maybe re-created) since
    return nullptr;
}

void thread_key_run_destructors(void** table_field) {
    if (!table_field) {
        thread* cur = current_thread();
        if (!cur) return;
        table_field = &cur->arg;
    }
    auto* t = static_cast<ThreadKeyTable*>(*table_field);
    if (!t) return;
    for (int pass = 0; pass < DESTRUCTOR_PASSES && t->dirty; pass++) {
        t->dirty = false;
        for (uint64_t b = 0; b < KEY_BLOCKS; b++) {
            KeyEntry* block = t->blocks[b];
            if (!block) continue;
            for (uint64_t i = 0; i < KEYS_PER_BLOCK; i++) {
                void* v = block[i].value;
                if (!v) continue;
                // Cleared before the destructor runs, so that a value the destructor stores under
                // the same key survives and sets `dirty` for another pass.
                block[i].value = nullptr;
                uint64_t key = b * KEYS_PER_BLOCK + i;
                auto dtor = g_key_slots[key].destructor.load(std::memory_order_acquire);
                if (dtor && block[i].sequence == g_key_slots[key].sequence.load(std::memory_order_acquire)) dtor(v);
            }
        }
    }
    // Values still being stored in the last pass are dropped without a destructor call.
    if (t->dirty) {
        for (auto& e : t->inline_entries) e.value = nullptr;
    }
    // Block 0 is part of the table itself, so freeing starts at 1.
    for (uint64_t b = 1; b < KEY_BLOCKS; b++) free(t->blocks[b]);
    free(t);
    *table_field = nullptr;
}

}  // namespace zelkor
