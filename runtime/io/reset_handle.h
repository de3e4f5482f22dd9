#pragma once

// Per-OS-thread objects that own kernel resources of their thread (an engine's descriptors, a
// native AIO context, the signal descriptor) derive from ResetHandle. In a child process after
// fork only the forking OS thread survives; reset_all_handle, which runtime initialisation
// registers as the fork child handler, asks each handle of that thread to rebuild its resources,
// in construction order.
//
// Contract:
// - A handle joins the list of the OS thread that constructs it, at the tail, and must be
//   destroyed on that same OS thread, before the thread exits (the lists have no lock).
// - reset() runs in the child on the forking thread; it rebuilds what the handle owns or ends the
//   process. Its result is not examined.

namespace zelkor {

class ResetHandle {
public:
    ResetHandle();
    virtual ~ResetHandle();
    virtual int reset() = 0;

    ResetHandle(const ResetHandle&) = delete;
    ResetHandle& operator=(const ResetHandle&) = delete;

private:
    friend void reset_all_handle();

    ResetHandle* prev_;
    ResetHandle* next_;
    ResetHandle** list_;  // head of the constructing thread's list
};

// Calls reset() of every handle of the calling OS thread, in list order.
void reset_all_handle();

}  // namespace zelkor
