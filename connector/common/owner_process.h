#pragma once

// Objects that own threads know their process.
//
// After fork only the forking thread exists in the child. The threads an object started in the
// parent (a producer, an executor, an upload thread, or the tasks it issued to a dataset's shared
// prefetch executor and work pool) are not there, and a wait for them (a join, a completion wait,
// a semaphore they would signal) never ends. Every such object keeps an OwnerProcess, taken when
// it starts its threads. In another process its operations fail at once (check) and its
// destructor releases only what belongs to the child alone, leaving the parent's threads,
// executors, queues and pools as they are: touching them could wait for ever, or wake a coroutine
// that does not exist here.
//
// The test is a fork generation that a fork child handler advances, so it costs one load (no
// system call) on every operation. Any thread may call here_() and check().

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

class OwnerProcess {
public:
    // The calling process owns the object.
    OwnerProcess();
    // The calling process becomes the owner (an object that starts its threads anew here).
    void claim();

    // Whether the calling process is the owner.
    bool here() const;
    // The owner's process id.
    pid_t pid() const { return pid_; }

    // 0 in the owning process. Elsewhere -1 with errno ESRCH after one ERROR line with the text
    // of refusal(what).
    int check(std::string_view what) const;
    // "<what> was made in process <pid> before fork; it cannot be used in process <pid>: make a
    // new one here".
    std::string refusal(std::string_view what) const;

private:
    uint64_t generation_;  // the fork generation when claimed
    pid_t pid_;            // the owner's id, for the texts
};

// Gives up the handle of a thread of the owning process in another process: neither joined nor
// detached. The thread does not exist here, and the C library hands the memory of its
// descriptor to the child's new threads, so any call on the handle could reach another thread.
// The handle's few bytes are leaked; the std::thread is left empty (not joinable).
void abandon_thread(std::thread& t);
