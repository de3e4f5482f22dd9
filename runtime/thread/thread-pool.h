#pragma once

#include <atomic>

// The process-wide switch under which thread pools start a fresh coroutine for every function
// instead of reusing pooled ones. Runtime initialisation and the dataset layer set it; nothing
// clears it.

namespace zelkor {

inline std::atomic<bool> g_bypass_threadpool{false};

inline void set_bypass_threadpool() { g_bypass_threadpool.store(true, std::memory_order_release); }
inline bool get_bypass_threadpool() { return g_bypass_threadpool.load(std::memory_order_acquire); }

}  // namespace zelkor
