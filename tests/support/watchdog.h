#pragma once

// Aborts the process when a test has not finished in time: a hung wait fails loudly, naming the
// limit, instead of eating the CTest timeout. Before it aborts it prints the stack of every thread
// of the process (through gdb, when the machine has it), which tells a hang from a slow machine:
// a hang shows threads asleep in a wait that nothing will end, a slow run shows them working.
// Given a progress counter (a test of many rounds bumps it after each), the limit counts from its
// last change instead, so that a run that keeps moving on a slow machine is not taken for a hang.
// Built on the test's stack; the destructor calls it off.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace zktest {

class Watchdog {
public:
    explicit Watchdog(int seconds = 60, const std::atomic<int>* progress = nullptr)
        : th_([this, seconds, progress] {
              using Clock = std::chrono::steady_clock;
              std::unique_lock<std::mutex> g(m_);
              int seen = progress ? progress->load() : 0;
              auto end = Clock::now() + std::chrono::seconds(seconds);
              for (;;) {
                  // With a counter, looked at every second; without, woken only by the end.
                  const auto until = progress ? std::min(end, Clock::now() + std::chrono::seconds(1)) : end;
                  if (cv_.wait_until(g, until, [this] { return done_; })) return;
                  if (progress && progress->load() != seen) {
                      seen = progress->load();
                      end = Clock::now() + std::chrono::seconds(seconds);
                  } else if (Clock::now() >= end) {
                      break;
                  }
              }
              fprintf(stderr, "watchdog: the test hung (more than %d s%s); the stack of every thread follows\n",
                      seconds, progress ? " without progress" : "");
              print_all_stacks();
              abort();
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
    // gdb attached to this process, its output on our standard error; given up after a minute
    // (loading a sanitizer build's symbols on a busy machine takes a while).
    static void print_all_stacks() {
        fflush(stderr);
        const std::string pid = std::to_string(getpid());
        const char* argv[] = {"gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "thread apply all bt", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, 2, 1);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", 0, 0);
        pid_t child = -1;
        const int e = posix_spawnp(&child, "gdb", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (e != 0) {
            fprintf(stderr, "watchdog: no stacks: gdb could not be started (errno %d)\n", e);
            return;
        }
        for (int i = 0; i < 600; i++) {
            if (waitpid(child, nullptr, WNOHANG) == child) return;
            usleep(100000);
        }
        fprintf(stderr, "watchdog: gdb did not finish within 60 s; stopped\n");
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread th_;  // last: started once the fields above exist
};

}  // namespace zktest
