#include "connector/common/owner_process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"

namespace {

// Advanced in every child by the handler below. Relaxed: a child runs its handler on its only
// thread before it can start any other.
std::atomic<uint64_t> g_fork_generation{0};

void advance_generation() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

uint64_t current_generation() {
    // Registered before the first owner is recorded, so every fork after that is counted.
    static const bool registered = [] {
        if (pthread_atfork(nullptr, nullptr, advance_generation) != 0) {
            LOG_ERROR("failed to register the fork generation handler");
        }
        return true;
    }();
    (void)registered;
    return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

OwnerProcess::OwnerProcess() : generation_(current_generation()), pid_(getpid()) {}

void OwnerProcess::claim() {
    generation_ = current_generation();
    pid_ = getpid();
}

bool OwnerProcess::here() const { return g_fork_generation.load(std::memory_order_relaxed) == generation_; }

std::string OwnerProcess::refusal(std::string_view what) const {
    std::string text(what);
    text += " was made in process " + std::to_string(pid_) + " before fork; it cannot be used in process " +
            std::to_string(getpid()) + ": make a new one here";
    return text;
}

int OwnerProcess::check(std::string_view what) const {
    if (here()) return 0;
    LOG_ERROR(refusal(what), ' ', zelkor::ERRNO(ESRCH));
    zelkor::set_errno(ESRCH);
    return -1;
}

void abandon_thread(std::thread& t) {
    if (!t.joinable()) return;
    // Moved into storage that is never destroyed (and stays reachable, so leak checkers keep
    // quiet): ~thread of a joinable thread would end the process, and join or detach would act on
    // a descriptor that is no longer this thread's.
    static std::mutex lock;
    static auto* abandoned = new std::vector<std::thread>;
    std::lock_guard<std::mutex> g(lock);
    abandoned->push_back(std::move(t));
}
