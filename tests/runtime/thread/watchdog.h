#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zktest {

// Aborts the test program when it is still alive after `limit`: for tests whose failure is a
// lock-up of runtime threads, which no assertion could end and no join could wait out. Given a
// progress counter, the limit counts from its last change instead, so that a slow but moving run
// (a sanitizer on a loaded machine) is not taken for a lock-up.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, const char* what, const std::atomic<int>* progress = nullptr) {
        th_ = std::thread([this, limit, what, progress] {
            auto end = std::chrono::steady_clock::now() + limit;
            int seen = progress ? progress->load() : 0;
            while (!done_.load()) {
                if (progress && progress->load() != seen) {
                    seen = progress->load();
                    end = std::chrono::steady_clock::now() + limit;
                }
                if (std::chrono::steady_clock::now() > end) {
                    fprintf(stderr, "watchdog: %s\n", what);
                    abort();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~Watchdog() {
        done_.store(true);
        th_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread th_;
};

}  // namespace zktest
