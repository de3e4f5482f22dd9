#pragma once

#include <signal.h>

// Synchronous signal handling: instead of asynchronous handlers, a signal for which a handler is
// set here is blocked on the calling OS thread and read from a signal descriptor by an event-loop
// coroutine on the vCPU that started the service, which then calls the handler in coroutine
// context (where locks, logging and the runtime may be used).
//
// Contract:
// - One OS thread per process serves signals: the first sync_signal_init starts the service on
//   its vCPU, later calls return 0; only that vCPU's sync_signal_fini stops it. Its engine must
//   be able to wait for a descriptor.
// - The host's signal mask is left alone: only signals that get a handler here are blocked (on
//   the OS thread that sets the handler, which should be the one that receives them), and only
//   those this service blocked are unblocked again when their handler is removed or the service
//   stops. A signal sent to the process is delivered to any thread that does not block it.
// - Handlers may be set only while the service runs. SIG_IGN as a handler swallows the signal;
//   null (SIG_DFL) removes the handler.
// - In a child after fork the service is rebuilt on the forking thread and the handlers set
//   before the fork are dropped.

namespace zelkor {

using sync_signal_handler = void (*)(int);

// 0, or -1 with errno: ENOSYS (no vCPU, or its engine cannot wait for descriptors), the errno of
// signalfd, EFAULT when the loop coroutine cannot start. One ERROR line on failure.
int sync_signal_init();
// 0, or -1 when the mask cannot be restored.
int sync_signal_fini();
// Sets the handler of signal `signum` (1 to 64) and returns the previous one; null with EINVAL
// for a number out of range.
sync_signal_handler sync_signal(int signum, sync_signal_handler handler);
// As sigaction: SA_SIGINFO in act->sa_flags selects the three-argument form. `old` (may be null)
// receives the previous handler, the blocked set as mask and SA_RESTART (plus SA_SIGINFO). 0; -1
// EINVAL for a number out of range.
int sync_sigaction(int signum, const struct sigaction* act, struct sigaction* old);
// Blocks every signal on the calling OS thread and routes them all to the descriptor; those
// without a handler are dropped there. 0, or -1 when the mask cannot be set.
int block_all_signals();

}  // namespace zelkor
