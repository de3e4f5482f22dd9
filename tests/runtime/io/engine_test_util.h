#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/fork_child.h"
#include "runtime/thread/thread.h"
#include "tests/support/vcpu_fixture.h"

namespace zktest {

// A joinable coroutine on the calling vCPU running `fn`. A coroutine still running when the
// object goes is interrupted first, so that a failed test ends instead of hanging.
class Co {
public:
    explicit Co(std::function<void()> fn) : fn_(std::move(fn)) {
        th_ = zelkor::thread_create(&Co::entry, this, 0, 0, zelkor::JOINABLE);
    }
    ~Co() { join(); }
    Co(const Co&) = delete;
    Co& operator=(const Co&) = delete;

    bool done() const { return done_; }
    zelkor::thread* th() const { return th_; }
    bool wait(int limit_ms = 10000) { return run_until([this] { return done_; }, limit_ms); }
    void join() {
        if (!th_) return;
        if (!done_) zelkor::thread_interrupt(th_, ECANCELED);
        zelkor::thread_join(th_);
        th_ = nullptr;
    }

private:
    static void* entry(void* p) {
        auto* c = static_cast<Co*>(p);
        c->fn_();
        c->done_ = true;
        return nullptr;
    }
    std::function<void()> fn_;
    zelkor::thread* th_ = nullptr;
    volatile bool done_ = false;
};

// The sleep a coroutine takes after a wait. It must run its whole length: a wake meant for the
// wait that stayed behind would end it at once.
struct NextSleep {
    int rc = 99, err = 0;
    uint64_t took_us = 0;
    void run(uint64_t us = 20000) {
        // The deadline comes from the runtime's cached clock, which a host that preempted us
        // since its last refresh leaves behind; read afresh after t0, the sleep must cover all
        // of `us` measured from t0.
        auto t0 = std::chrono::steady_clock::now();
        zelkor::refresh_runtime_clock();
        rc = zelkor::thread_usleep_for(us);
        err = errno;
        took_us = uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    }
    void expect_full(uint64_t us = 20000) const {
        EXPECT_EQ(rc, 0) << "a wake meant for the wait came out of the next sleep: " << strerror(err);
        EXPECT_GE(took_us, us * 3 / 4);
    }
};

// A foreign OS thread wakes a coroutine of the calling vCPU that sleeps without a deadline,
// `rounds` times, each time once it sleeps again, while the vCPU's main coroutine sleeps long (so
// the vCPU blocks in its master engine between rounds and only the engine's cancel_wait can end
// that block). The number of rounds done; fewer than asked when they took over 30 s.
inline int foreign_wake_rounds(int rounds) {
    std::atomic<int> woken{0};
    std::atomic<zelkor::thread*> sleeper{nullptr};
    zelkor::thread* main = zelkor::current_thread();
    Co c([&] {
        sleeper = zelkor::current_thread();
        for (int i = 0; i < rounds; i++) {
            zelkor::thread_usleep(zelkor::DEADLINE_NEVER);
            woken++;
        }
        zelkor::thread_interrupt(main, EINTR);
    });
    if (!run_until([&] { return sleeper.load() != nullptr; })) return 0;
    std::atomic<bool> stop{false};
    std::thread foreign([&] {
        int seen = -1;
        while (!stop && woken < rounds) {
            int now = woken.load();
            if (now != seen && zelkor::thread_get_state(sleeper) == zelkor::SLEEPING) {
                seen = now;
                zelkor::thread_interrupt(sleeper, EINTR);
            }
            std::this_thread::yield();
        }
    });
    zelkor::thread_usleep(zelkor::deadline_after(30000000));
    stop = true;
    foreign.join();
    return woken.load();
}

// A scratch directory under the build's temporary directory, removed with its content.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        path_ = std::string(base && *base ? base : "/tmp") + "/zk-io-XXXXXX";
        if (!mkdtemp(path_.data())) path_.clear();
    }
    ~TempDir() {
        if (!path_.empty()) (void)!system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `content` into a new file and returns its path.
    std::string make_file(const std::string& name, const std::string& content) const {
        std::string p = file(name);
        int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, content.data(), content.size());
            ::close(fd);
        }
        return p;
    }

private:
    std::string path_;
};

}  // namespace zktest
