#pragma once

// Aborts the process when a test has not finished in time: a hung wait fails loudly, naming the
// limit, instead of eating the CTest timeout. Built on the test's stack; the destructor calls it
// off.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zktest {

class Watchdog {
public:
    explicit Watchdog(int seconds = 60)
        : th_([this, seconds] {
              std::unique_lock<std::mutex> g(m_);
              if (!cv_.wait_for(g, std::chrono::seconds(seconds), [this] { return done_; })) {
                  fprintf(stderr, "watchdog: the test hung (more than %d s)\n", seconds);
                  abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
        }
        cv_.notify_all();
        th_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread th_;  // last: started once the fields above exist
};

}  // namespace zktest
