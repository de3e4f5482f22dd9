#pragma once

// The connector's list of objects that repair themselves in a child process after fork.
//
// In a child only the forking thread exists: executor threads and work pools of every dataset are
// gone. Each object that owns such threads derives from ResetHandle; reset_all_handle, registered
// as a fork child handler, calls reset() on every handle in the order the handles were made.
//
// This list is process-wide and separate from the runtime's per-thread one
// (zelkor::ResetHandle), whose child handler rebuilds the forking thread's event engines. The
// runtime registers its handler at its first initialisation, before any dataset exists, so it
// runs first and a handle's reset() may start runtime threads.
//
// Threading: the list has no lock. Handles are made and destroyed only on the thread that makes
// and destroys datasets (the Python thread, under the interpreter lock), and the walk runs in a
// freshly forked child where no other thread exists.

// Set once the first dataset creation has registered reset_all_handle with pthread_atfork (as a
// child handler only), so that it is registered once per process. Written and read on the thread
// that makes datasets.
extern bool reset_all_handle_registered;

class ResetHandle {
public:
    // Appends the handle to the end of the process-wide list (DEBUG "push ").
    ResetHandle();
    // Takes the handle out of the list (DEBUG "erase "); the others keep their order.
    virtual ~ResetHandle();
    // Repairs the object in a child after fork. Called only by reset_all_handle; the result is
    // not examined.
    virtual int reset() = 0;

    ResetHandle(const ResetHandle&) = delete;
    ResetHandle& operator=(const ResetHandle&) = delete;

private:
    friend void reset_all_handle();
    friend void print_all_handle();

    // Circular and doubly linked in construction order; the list head is the oldest handle.
    ResetHandle* prev_;
    ResetHandle* next_;
};

// The fork child handler: with INFO lines "reset all handle called", one "reset " per handle and
// "reset all handle done", calls reset() of every handle, oldest first. Does nothing (and logs
// nothing) when the list is empty.
void reset_all_handle();

// Diagnostics: one INFO line "print " per handle, at most 21; nothing when INFO is disabled.
void print_all_handle();
