#pragma once

// Per-OS-thread state that a coroutine must re-read after every switch.
//
// A coroutine may resume on another OS thread (thread_migrate, work stealing). The compiler
// assumes that the thread-pointer register and glibc's __errno_location() (declared "const")
// never change within a function, so it may cache the address of a thread_local or of errno
// across a switch and then touch the previous OS thread's copy. Everything here goes through
// out-of-line calls the compiler must not merge: read CURRENT and errno through these accessors
// in any code that runs after a switch.

namespace zelkor {

struct thread;

// The running coroutine of the calling OS thread; null on an OS thread that is no vCPU.
thread* current_thread();
// Only the scheduler sets it.
void set_current_thread(thread* th);

// errno of the calling OS thread, read and written without a cached address.
int get_errno();
void set_errno(int e);

// Restores errno on scope exit: log statements and cleanup may clobber it.
class ErrnoSaver {
public:
    ErrnoSaver() : saved_(get_errno()) {}
    ~ErrnoSaver() { set_errno(saved_); }
    int saved() const { return saved_; }
    ErrnoSaver(const ErrnoSaver&) = delete;
    ErrnoSaver& operator=(const ErrnoSaver&) = delete;

private:
    int saved_;
};

}  // namespace zelkor
